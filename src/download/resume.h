// Partly received packages kept for the next attempt, and the rules for asking
// a server for the rest.
//
// A package is received into "<name>.zip.<mark>.tmp" in the customer folder. When an
// attempt fails after part of it has arrived, the part is kept if the server
// named that version of the file (a strong ETag, else Last-Modified) and said it
// serves byte ranges; the name is kept beside it in "<...>.tmp.validator"
// (the validator on the first line, the whole length or -1 on the second). The
// next attempt sends `Range: bytes=N-` with `If-Range: <validator>`: a 206 whose
// Content-Range continues exactly at N is appended, a 200 (the file changed, or
// the server ignored the range) starts the file over. A part without its
// validator, or a validator without its part, is never trusted: both go.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/task.h"
#include "platform/error.h"
#include "support/http_client.h"

namespace quorvel::download {

/// Where the task's package is received: "<file name>.<8 hex digits>.tmp" in its
/// customer folder, the digits a hash of the task's address, so two tasks with
/// one file name in one folder never share it (separators and control
/// characters in the name replaced).
[[nodiscard]] std::filesystem::path PackageTempPath(const Task& task);
/// Where releases before the address mark received the package:
/// "<file name>.tmp" (and its validator beside it). Nothing receives into it any
/// more, and a part found there cannot be told apart from another task's of the
/// same file name, so it is only ever removed.
[[nodiscard]] std::filesystem::path LegacyTempPath(const Task& task);
/// Removes the task's part under the old name and its validator, if any.
[[nodiscard]] Result<void> DiscardLegacyPartial(const Task& task);
/// The validator file kept beside `tmp`.
[[nodiscard]] std::filesystem::path ValidatorPath(const std::filesystem::path& tmp);

/// What identifies the version of a package being received.
struct Validator {
  /// Sent back as If-Range.
  std::string value;
  /// The whole package's length, -1 when the server did not say.
  std::int64_t total = -1;
};

/// A part kept from an earlier attempt.
struct Partial {
  std::int64_t size = 0;
  Validator validator;
};

/// The validator of a 200 reply that a later attempt can resume from: the
/// server accepts byte ranges, sent the body unencoded, and named it with a
/// strong ETag or a Last-Modified. nullopt otherwise.
[[nodiscard]] std::optional<Validator> ResumableFrom(const support::HttpResponseHead& head);

/// Writes the validator file for `tmp`. Not synced: a part only needs its
/// validator on stable storage once it is kept (SyncValidator), and most
/// downloads end complete, when both are deleted.
[[nodiscard]] Result<void> SaveValidator(const std::filesystem::path& tmp, const Validator& v);

/// Flushes the validator file of `tmp` to stable storage.
[[nodiscard]] Result<void> SyncValidator(const std::filesystem::path& tmp);

/// The part kept for `tmp`, if it can be resumed: the file and its validator
/// both present, the part not empty and shorter than the whole. Anything else
/// found there is removed, so the attempt starts clean.
[[nodiscard]] std::optional<Partial> LoadPartial(const std::filesystem::path& tmp);

/// Removes `tmp` and its validator; a missing file is not an error.
[[nodiscard]] Result<void> DiscardPartial(const std::filesystem::path& tmp);
/// Removes only the validator (the part can no longer be resumed).
[[nodiscard]] Result<void> DiscardValidator(const std::filesystem::path& tmp);

/// The Range and If-Range headers that ask for the rest of `partial`.
[[nodiscard]] std::vector<support::HttpHeader> RangeHeaders(const Partial& partial);

/// For a reply to RangeHeaders(partial): the whole length when it is a 206
/// that continues exactly at the end of the part (Content-Range "bytes
/// N-(total-1)/total", the total matching what was recorded, the body unencoded
/// and as long as the range). nullopt for any other reply.
[[nodiscard]] std::optional<std::int64_t> FittingTotal(const support::HttpResponseHead& head,
                                                       const Partial& partial);

/// The failure text of a package that received nothing for `limit`.
[[nodiscard]] std::string StallMessage(std::chrono::milliseconds limit);

}  // namespace quorvel::download
