// What a child process does the same on every platform; starting, waiting and
// signalling are in the *_posix.cpp / *_win32.cpp twins.
#include "testing/child_process.h"

#include "testing/testing.h"

namespace quorvel::testing {
namespace {

// The POSIX signal numbers; the Windows twin reports an ended child as 128 + N
// with them, as a POSIX child killed by the signal reports it.
constexpr int kSigKill = 9;
constexpr int kSigTerm = 15;

}  // namespace

bool ChildProcess::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
void ChildProcess::Terminate() { Signal(kSigTerm); }
void ChildProcess::Kill() { Signal(kSigKill); }
std::string ChildProcess::Stdout() const { return ReadFile(out_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_); }

std::optional<int> RunToEnd(const std::vector<std::string>& argv,
                            const ChildProcess::Options& options, std::string* out,
                            std::string* err) {
  ChildProcess child(argv, options);
  auto status = child.Wait();
  if (out != nullptr) *out = child.Stdout();
  if (err != nullptr) *err = child.Stderr();
  return status;
}

}  // namespace quorvel::testing
