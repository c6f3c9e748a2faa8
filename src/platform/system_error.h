// Turns OS error codes into Error values, one implementation per platform.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/error.h"

namespace quorvel::platform {

/// The error of the last failed OS call of this thread (errno / GetLastError),
/// worded "<op> <path>: <reason>" like "open /a/b: permission denied".
[[nodiscard]] Error LastSystemError(std::string_view op, const std::filesystem::path& path = {});

/// Same wording for an OS code already in hand.
[[nodiscard]] Error SystemError(int code, std::string_view op,
                                const std::filesystem::path& path = {});

/// Same wording for a C library error number (errno after fopen, iostreams,
/// or a constant such as EISDIR). On Windows these are not system error codes
/// (EISDIR is ERROR_NOT_READY there), so they must not go to SystemError.
[[nodiscard]] Error ErrnoError(int code, std::string_view op,
                               const std::filesystem::path& path = {});

/// ErrnoError of this thread's errno, or EIO when a library left it 0.
[[nodiscard]] Error LastErrnoError(std::string_view op, const std::filesystem::path& path = {});

/// Wording for a std::error_code from <filesystem> calls.
[[nodiscard]] Error FromErrorCode(const std::error_code& ec, std::string_view op,
                                  const std::filesystem::path& path = {});

}  // namespace quorvel::platform
