#include "app/crash.h"

#include <cstdio>
#include <cstdlib>

#include "platform/fs.h"
#include "platform/system.h"

namespace quorvel::app {

void WriteCrashLog(const std::filesystem::path& dir, std::string_view trace) {
  if (trace.size() > kCrashTraceLimit) trace = trace.substr(0, kCrashTraceLimit);
  auto file = platform::WritableFile::Open(dir / "crash.log",
                                           platform::WritableFile::Mode::kTruncate, 0644);
  if (!file) return;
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

}  // namespace quorvel::app
