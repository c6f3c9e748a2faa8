#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/text_win32.h"

namespace quorvel::platform {

namespace win32 {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int size = static_cast<int>(utf16.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string PathUtf8(const std::filesystem::path& path) { return Narrow(path.native()); }

}  // namespace win32

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr || count != argc) {
    if (wide != nullptr) LocalFree(wide);
    return std::vector<std::string>(argv, argv + argc);
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

Result<std::filesystem::path> ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Fail(LastSystemError("GetModuleFileName"));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);  // long paths (\\?\ prefixes) need more room
  }
  std::filesystem::path path(buffer);
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long LocalSeconds(const std::tm& tm) {
  return DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                       static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

// The broken-down form of `seconds` since 1970-01-01 00:00, taken as wall-clock time.
std::tm BrokenDown(long long seconds) {
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::tm tm{};
  tm.tm_hour = static_cast<int>(rest / 3600);
  tm.tm_min = static_cast<int>(rest / 60 % 60);
  tm.tm_sec = static_cast<int>(rest % 60);
  tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil date of a day count (proleptic Gregorian).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = static_cast<long long>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  tm.tm_year = static_cast<int>(y - 1900);
  tm.tm_mon = static_cast<int>(m - 1);
  tm.tm_mday = static_cast<int>(d);
  tm.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  return tm;
}

}  // namespace

LocalTime ToLocalTime(std::time_t t) {
  LocalTime out;
  if (localtime_s(&out.tm, &t) == 0) {
    // The zone offset is what the broken-down local time says beyond the instant.
    out.utc_offset_seconds = static_cast<long>(LocalSeconds(out.tm) - static_cast<long long>(t));
    return out;
  }
  // localtime_s refuses instants before 1970 and after the year 3000 (an old
  // file's time, a hand-edited task list) and leaves garbage behind. Such an
  // instant takes the zone offset of the nearest one it accepts; its local time
  // is worked out here.
  constexpr std::time_t kEarliest = 86400;              // 1970-01-02, local everywhere
  constexpr std::time_t kLatest = 32535215999 - 86400;  // 3000-12-30
  const std::time_t nearest = t < kEarliest ? kEarliest : kLatest;
  std::tm near_tm{};
  long offset = 0;
  if (localtime_s(&near_tm, &nearest) == 0) {
    offset = static_cast<long>(LocalSeconds(near_tm) - static_cast<long long>(nearest));
  }
  out.tm = BrokenDown(static_cast<long long>(t) + offset);
  out.utc_offset_seconds = offset;
  return out;
}

std::time_t FromLocalTime(std::tm tm) {
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

std::string CurrentStackTrace(std::size_t max_bytes) {
  // Release builds carry no symbols: each frame is written as module+offset,
  // which a developer resolves against the matching build.
  std::array<void*, 62> frames{};
  const USHORT count =
      CaptureStackBackTrace(0, static_cast<DWORD>(frames.size()), frames.data(), nullptr);
  std::string out;
  for (USHORT i = 0; i < count; ++i) {
    HMODULE module = nullptr;
    std::string name = "?";
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(frames[i]), &module) != 0) {
      std::array<wchar_t, MAX_PATH> file{};
      const DWORD n = GetModuleFileNameW(module, file.data(), static_cast<DWORD>(file.size()));
      if (n != 0) {
        name = win32::PathUtf8(std::filesystem::path(std::wstring(file.data(), n)).filename());
      }
    }
    const auto base = reinterpret_cast<std::uintptr_t>(module);
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    std::array<char, 64> line{};
    std::snprintf(line.data(), line.size(), "+0x%llx [0x%llx]\n",
                  static_cast<unsigned long long>(address - base),
                  static_cast<unsigned long long>(address));
    out += name;
    out += line.data();
    if (out.size() >= max_bytes) break;
  }
  if (out.size() > max_bytes) out.resize(max_bytes);
  return out;
}

std::string GetEnv(const char* name) {
  const std::wstring wide_name = win32::Widen(name);
  const DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  value.resize(got);
  return win32::Narrow(value);
}

// The Windows heap returns large blocks to the system on its own and has no
// arenas per thread.
void TuneHeapForLongRunning() {}

std::uint64_t RaiseOpenFileLimit() { return 0; }

std::uint64_t OpenFileLimit() { return 0; }

}  // namespace quorvel::platform
