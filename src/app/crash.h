// The crash log: a fatal start-up failure on the main thread leaves a stack
// trace in crash.log in the working folder and ends the process with status 1.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace quorvel::app {

inline constexpr std::size_t kCrashTraceLimit = 65536;

/// Writes `trace` (cut to kCrashTraceLimit bytes) to `dir`/crash.log, replacing
/// any earlier file, mode 0644. Errors are ignored: there is nowhere left to report them.
void WriteCrashLog(const std::filesystem::path& dir, std::string_view trace);

/// Records the main thread's stack in crash.log in the working folder, prints the
/// failure on standard error, and ends the process with status 1.
[[noreturn]] void FatalStartupFailure(const Error& error);

}  // namespace quorvel::app
