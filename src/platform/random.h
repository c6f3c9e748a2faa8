// Secrets from the operating system's generator (getrandom on Linux,
// BCryptGenRandom on Windows): the console's launch key, its sign-in codes and
// its session value. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace quorvel::platform {

/// `count` bytes from the system's cryptographic generator. Fails rather than
/// falling back to anything weaker.
[[nodiscard]] Result<std::string> RandomBytes(std::size_t count);

}  // namespace quorvel::platform
