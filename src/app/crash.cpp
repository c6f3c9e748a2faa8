#include "app/crash.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "platform/fs.h"
#include "platform/system.h"

namespace quorvel::app {

void WriteCrashLog(const std::filesystem::path& dir, std::string_view trace) {
  if (trace.size() > kCrashTraceLimit) trace = trace.substr(0, kCrashTraceLimit);
  auto file = platform::WritableFile::Open(dir / "crash.log",
                                           platform::WritableFile::Mode::kTruncate, 0644);
  if (!file) return;
  // The process is going down: there is nowhere left to report a failed write.
  (void)file->Write(trace);
  (void)file->Close();
}

void FatalStartupFailure(const Error& error) {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (!ec) WriteCrashLog(cwd, platform::CurrentStackTrace(kCrashTraceLimit));
  // The trace alone does not say what went wrong; whoever started us from a
  // terminal or a service wrapper sees the reason here.
  std::fprintf(stderr, "%s\n", error.message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

namespace {

std::string ExceptionText(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void InstallFatalExceptionHandler() {
  std::set_terminate([] {
    std::string reason = "程序异常终止";
    if (const auto exception = std::current_exception()) {
      reason += ": " + ExceptionText(exception);
    }
    FatalStartupFailure(Error(reason));
  });
}

void RunStartupStep(std::string_view step, const std::function<void()>& body) {
  try {
    InjectStartupFault(step);
    body();
  } catch (...) {
    FatalStartupFailure(
        Error("启动失败(" + std::string(step) + "): " + ExceptionText(std::current_exception())));
  }
}

void InjectStartupFault(std::string_view step) {
#ifndef NDEBUG
  if (platform::GetEnv("QUORVEL_STARTUP_FAULT") == step) {
    throw std::runtime_error("injected fault at " + std::string(step));
  }
#else
  (void)step;
#endif
}

}  // namespace quorvel::app
