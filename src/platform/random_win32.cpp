/*
 * Gets random bytes from the system-preferred generator in one call, and turns a failure into an
 * error that carries the status code.
 */
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdio>

#include "platform/random.h"

namespace quorvel::platform {

Result<std::string> RandomBytes(std::size_t count) {
  std::string out(count, '\0');
  // The algorithm handle must be null when BCRYPT_USE_SYSTEM_PREFERRED_RNG is given.
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {  // an NTSTATUS error
    std::array<char, 16> code{};
    std::snprintf(code.data(), code.size(), "0x%08lx", static_cast<unsigned long>(status));
    return Fail(std::string("BCryptGenRandom failed: status ") + code.data(),
                static_cast<int>(status));
  }
  return out;
}

}  // namespace quorvel::platform
