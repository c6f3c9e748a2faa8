#include <execinfo.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <cstdint>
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

void TuneHeapForLongRunning() {
#if defined(__GLIBC__)
  // By default the size above which blocks are mapped on their own rises to
  // the largest block freed so far, so every later listing reply lands in an
  // arena and stays in the process after it is freed; and each of up to 8 x
  // cores arenas keeps its own free memory.
  (void)mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  // Fixing that size also fixes how much free memory an arena keeps at its end
  // (128 KB), which would hand the pages of every listing piece back and fault
  // them in again on the next; a few pieces' worth stays.
  (void)mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  (void)mallopt(M_ARENA_MAX, 2);
#endif
}

std::uint64_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refusal leaves the limit as it was, which the program copes with.
    (void)setrlimit(RLIMIT_NOFILE, &raised);
  }
  return OpenFileLimit();
}

std::uint64_t OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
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
  std::free(
      symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols allocates with malloc
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read-only use
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace quorvel::platform
