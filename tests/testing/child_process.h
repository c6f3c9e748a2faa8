// Runs a program as a child process for whole-process tests: standard output and
// error go to files, the exit status is awaited with a deadline, signals can be sent.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

class ChildProcess {
 public:
  struct Options {
    std::filesystem::path cwd;               ///< empty: the test's own
    std::map<std::string, std::string> env;  ///< added to / replacing the test's environment
    std::filesystem::path output_dir;        ///< where stdout.txt / stderr.txt go
  };

  ChildProcess(const std::vector<std::string>& argv, const Options& options);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Exit status (128+N for a signal), or nullopt if it still runs at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20));
  void Signal(int sig);
  void Terminate();  // SIGTERM
  void Kill();       // SIGKILL
  [[nodiscard]] bool Running();
  /// The process id, e.g. for its /proc entries.
  [[nodiscard]] int pid() const { return pid_; }

  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;

 private:
  int pid_ = -1;
  void* process_ = nullptr;  ///< the process handle on Windows
  std::optional<int> status_;
  std::filesystem::path out_, err_;
  /// A Linux program under Wine: the files its wrapper writes its pid and exit
  /// status to (there is no process handle to wait on).
  std::filesystem::path linux_pid_, linux_status_;
};

/// Runs to completion and returns the exit status (nullopt on time-out).
std::optional<int> RunToEnd(const std::vector<std::string>& argv,
                            const ChildProcess::Options& options, std::string* out = nullptr,
                            std::string* err = nullptr);

}  // namespace quorvel::testing
