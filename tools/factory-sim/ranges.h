// Byte ranges of package replies: which part of a package a GET asks for
// (`Range`, honoured only while `If-Range` names the current version), and the
// validators a package is served with (`ETag`, `Last-Modified`).
//
// Pure functions, no state; used by the simulator's package handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::factorysim::detail {

/// What to send of a body of `size` bytes.
struct RangeReply {
  enum class Kind {
    kWhole,          ///< 200 with every byte
    kPart,           ///< 206 with bytes [first, first + length)
    kUnsatisfiable,  ///< 416, "Content-Range: bytes */size"
  };
  Kind kind = Kind::kWhole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

/// Decides the reply to `range` (the Range header, if sent) given `if_range`
/// (the If-Range header, if sent) and the body's current validators. Only one
/// range of unit "bytes" is served ("N-", "N-M", "-N"); anything else is
/// answered with the whole body, as HTTP allows. An If-Range that is neither the
/// exact ETag nor the exact Last-Modified text also gets the whole body.
[[nodiscard]] RangeReply DecideRange(const std::optional<std::string>& range,
                                     const std::optional<std::string>& if_range,
                                     std::string_view etag, std::string_view last_modified,
                                     std::uint64_t size);

/// The Content-Range value of a kPart or kUnsatisfiable reply.
[[nodiscard]] std::string ContentRange(const RangeReply& reply, std::uint64_t size);

/// A strong ETag for version `generation` of the package named `name`.
[[nodiscard]] std::string PackageETag(std::string_view name, int generation);
/// The Last-Modified text (IMF-fixdate) of version `generation`: a fixed day in
/// 2026, one hour later for each new version.
[[nodiscard]] std::string PackageLastModified(int generation);

}  // namespace quorvel::factorysim::detail
