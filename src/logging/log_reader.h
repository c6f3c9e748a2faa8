// Reading a log file for display: small files whole, large ones by their last lines.
//
// Opens the file for reading only and never locks it, so it may be read while the
// logger appends to it; a line being written at that moment is returned as far as
// it was read. Any thread may call it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace quorvel::logging {

/// Files of at least this size are shown by their last lines only, read backwards
/// in chunks of this size.
inline constexpr std::size_t kTailThreshold = 1'048'576;

/// The whole text of a file below kTailThreshold bytes; for a larger one a notice
/// line followed by its last `n` non-empty lines. Each chunk is split on its own, so
/// a line crossing a chunk boundary comes back as two lines.
[[nodiscard]] Result<std::string> readLastNLines(const std::filesystem::path& path, std::int64_t n);

/// True when `error` (from readLastNLines) says the file does not exist.
[[nodiscard]] bool IsFileMissing(const Error& error);

}  // namespace quorvel::logging
