/*
 * Forks and execs the program with its output sent to per-child files, then polls for its end. The
 * constructor builds paths, environment and argument arrays before the fork, so the new process
 * has just descriptors, signal mask and folder to set before execve. Wait reaps the child and
 * caches its status, which later Wait and Signal calls check first.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/child_process.h"
#include "testing/testing.h"

extern char** environ;  // NOLINT

namespace quorvel::testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  const auto dir =
      options.output_dir.empty() ? std::filesystem::temp_directory_path() : options.output_dir;
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
  out_ = dir / ("stdout-" + tag + ".txt");
  err_ = dir / ("stderr-" + tag + ".txt");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so an override replaces the same name.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // Close-on-exec drops these descriptors at execve; the dup2 copies on 1 and 2 don't carry the
  // flag and stay open.
  const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    // Signals blocked by the test harness must not stay blocked in the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips atexit handlers and stdio buffers copied from the test.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // Polls before looking at the clock, so Running's zero deadline still checks once.
  do {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

void ChildProcess::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

}  // namespace quorvel::testing
