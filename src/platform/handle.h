// The value the platform's classes keep for "no open handle". They hold a
// system handle as a plain integer so that no OS header reaches their headers.
#pragma once

#include <cstdint>

namespace quorvel::platform {

/// No open handle: a file descriptor of -1 on POSIX, INVALID_HANDLE_VALUE on Windows.
inline constexpr std::intptr_t kClosedHandle = -1;

}  // namespace quorvel::platform
