// Facts about the running process and the local clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quorvel::platform {

/// Absolute path of the running executable with symbolic links resolved.
[[nodiscard]] Result<std::filesystem::path> ExecutablePath();

/// The program's command-line arguments as UTF-8. On Windows they are read
/// from the wide command line: the narrow argv went through the ANSI code page,
/// which cannot hold every name (a folder in another script than the
/// system's), so argv there only gives the count.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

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

/// Sets up the heap for a program that runs for weeks and now and then builds
/// a reply of megabytes (a listing of ten thousand tasks) on one of many
/// connection threads: such large blocks go back to the system when freed, and
/// threads share a few heap arenas instead of each keeping its own. Call before
/// any thread starts. Nothing to do where the system heap already behaves so.
void TuneHeapForLongRunning();

/// Raises the soft limit on open descriptors to the hard limit, so parallel
/// downloads and unpacks and the console's connections do not run into the
/// usual 1024 of a login session. Returns the soft limit in force afterwards.
/// Nothing to do on Windows (no such limit on handles): returns 0 there.
std::uint64_t RaiseOpenFileLimit();

/// The soft limit on open descriptors now in force; 0 where there is none (Windows).
std::uint64_t OpenFileLimit();

}  // namespace quorvel::platform
