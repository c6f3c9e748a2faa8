// Facts about the running process and the local clock.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/error.h"

namespace quorvel::platform {

/// Absolute path of the running executable with symbolic links resolved.
Result<std::filesystem::path> ExecutablePath();

/// Broken-down local time of an instant, plus the zone's offset from UTC.
struct LocalTime {
  std::tm tm{};
  long utc_offset_seconds = 0;
};
LocalTime ToLocalTime(std::time_t t);

/// The instant of a local wall-clock time (tm_isdst is left to the system).
std::time_t FromLocalTime(std::tm tm);

/// A text stack trace of the calling thread, cut to at most max_bytes.
std::string CurrentStackTrace(std::size_t max_bytes);

/// The value of an environment variable, empty when unset.
std::string GetEnv(const char* name);

}  // namespace quorvel::platform
