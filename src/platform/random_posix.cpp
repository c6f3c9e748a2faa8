#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"
#include "platform/system_error.h"

namespace quorvel::platform {

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // Blocks only until the pool has been seeded once after boot.
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSystemError("getrandom"));
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace quorvel::platform
