// Inside the platform layer only: one new folder with the permissions asked for.
#pragma once

#include <filesystem>

#include "platform/error.h"

namespace quorvel::platform {

/// Creates the folder `dir` (its parent exists) with `permissions` before the
/// process mask, from its first moment: a folder for private files is never
/// open to others, even briefly. A folder already there is no error.
[[nodiscard]] Result<void> MakeDirectory(const std::filesystem::path& dir, unsigned permissions);

}  // namespace quorvel::platform
