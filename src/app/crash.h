// The crash log: a fatal start-up failure, or an exception nothing caught, on
// any thread leaves a stack trace in crash.log in the working folder and ends the
// process with status 1.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace quorvel::app {

inline constexpr std::size_t kCrashTraceLimit = 65536;

/// Writes `trace` (cut to kCrashTraceLimit bytes) to `dir`/crash.log, replacing
/// any earlier file, mode 0644. Errors are ignored: there is nowhere left to report them.
void WriteCrashLog(const std::filesystem::path& dir, std::string_view trace);

/// Records the calling thread's stack in crash.log in the working folder, prints
/// the failure on standard error, and ends the process with status 1.
[[noreturn]] void FatalStartupFailure(const Error& error);

/// Makes an exception that nothing catches, on any thread, end the process
/// through FatalStartupFailure (with the exception's text) instead of an abort.
void InstallFatalExceptionHandler();

/// Runs one step of the start-up on the calling thread; an exception escaping it
/// is a fatal start-up failure naming `step`.
void RunStartupStep(std::string_view step, const std::function<void()>& body);

/// Test builds only: throws when QUORVEL_STARTUP_FAULT names `step`, so tests can
/// show what an unexpected exception at that point does. Does nothing otherwise.
void InjectStartupFault(std::string_view step);

}  // namespace quorvel::app
