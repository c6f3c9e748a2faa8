#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "platform/system.h"
#include "platform/system_error.h"

namespace quorvel::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(FromErrorCode(ec, "readlink", "/proc/self/exe"));
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return Fail(FromErrorCode(ec, "realpath", path));
  return resolved;
}

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.tm);
  out.utc_offset_seconds = out.tm.tm_gmtoff;
  return out;
}

std::time_t FromLocalTime(std::tm tm) {
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string CurrentStackTrace(std::size_t max_bytes) {
  std::array<void*, 128> frames{};
  const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
  std::string out;
  char** symbols = backtrace_symbols(frames.data(), count);
  for (int i = 0; i < count; ++i) {
    if (symbols != nullptr) {
      out += symbols[i];
    } else {
      out += "?";
    }
    out += '\n';
    if (out.size() >= max_bytes) break;
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace quorvel::platform
