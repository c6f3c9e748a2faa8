#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_error.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace quorvel::platform {
namespace {

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  out.reserve(argv.size() + 1);
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));  // NOLINT
  out.push_back(nullptr);
  return out;
}

[[nodiscard]] Result<std::filesystem::path> Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  auto found = FindOnPath(program);
  if (found.empty()) return Fail("exec: \"" + program + "\": executable file not found in $PATH");
  return found;
}

// Every program we start gets a clean slate: this process blocks SIGINT and
// SIGTERM in all threads (a dedicated thread waits for them) and ignores SIGPIPE,
// and an exec keeps both the mask and ignored signals. Without the reset the
// updater, the folder opener or the browser could not be stopped with Ctrl-C or
// kill. Each child also gets its own session, so a terminal closing on us does
// not take it along.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// glibc's posix_spawn reports a failed exec (missing file, bad interpreter, not
// executable) as its result, so a program that cannot start is an error here.
[[nodiscard]] Result<pid_t> Spawn(const std::filesystem::path& exe,
                                  const std::vector<std::string>& argv,
                                  const posix_spawn_file_actions_t* actions = nullptr) {
  auto args = ArgvPointers(argv);
  const SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), actions, attributes.get(), args.data(), environ);
  if (rc != 0) return Fail(SystemError(rc, "fork/exec", exe));
  return pid;
}

[[nodiscard]] Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(LastSystemError("wait"));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

// Waits for detached children so none is left a zombie. One thread per child,
// owned here; a thread that has ended is joined when the next child starts. The
// object is never destroyed: at exit the process ends without waiting for
// children it does not manage (a browser may run for hours).
class ChildReaper {
 public:
  static ChildReaper& Instance() {
    static auto* reaper = new ChildReaper();
    return *reaper;
  }

  void Watch(pid_t pid) {
    MutexLock lock(mu_);
    std::erase_if(waiters_, [](Waiter& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    waiters_.push_back({done, std::jthread([pid, done] {
                          (void)Wait(pid);  // only reaped: nobody asks how it ended
                          done->store(true);
                        })});
  }

 private:
  struct Waiter {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  Mutex mu_;
  std::vector<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace

std::filesystem::path FindOnPath(const std::string& name) {
  const std::string path = GetEnv("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    std::filesystem::path dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    auto candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

Result<void> StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("start: no program given");
  auto exe = Resolve(argv[0]);
  if (!exe) return Fail(exe.error());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto pid = Spawn(*exe, argv, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  if (!pid) return Fail(pid.error());
  ChildReaper::Instance().Watch(*pid);
  return {};
}

Result<void> ReplaceProcess(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("exec: no program given");
  // As for a spawned program: an ignored SIGPIPE and a blocked SIGTERM would
  // survive the exec; both come back if it fails.
  sigset_t empty;
  sigset_t old_mask;
  sigemptyset(&empty);
  const auto old_pipe = std::signal(SIGPIPE, SIG_DFL);
  ::pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
  auto args = ArgvPointers(argv);
  ::execv(argv[0].c_str(), args.data());
  const Error failed = LastSystemError("exec", argv[0]);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);
  return Fail(failed);
}

Result<int> RunAndWait(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("run: no program given");
  auto exe = Resolve(argv[0]);
  if (!exe) return Fail(exe.error());
  auto pid = Spawn(*exe, argv);
  if (!pid) return Fail(pid.error());
  return Wait(*pid);
}

Result<ProgramOutput> RunAndCapture(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("run: no program given");
  auto exe = Resolve(argv[0]);
  if (!exe) return Fail(exe.error());
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(LastSystemError("pipe"));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  auto spawned = Spawn(*exe, argv, &actions);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    return Fail(spawned.error());
  }
  const pid_t pid = *spawned;
  ProgramOutput result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      result.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  auto status = Wait(pid);
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

std::expected<void, BrowserLaunchError> OpenInBrowser(const std::string& url) {
  auto started =
      url.empty() ? Result<void>(Fail("empty address")) : StartDetached({"xdg-open", url});
  if (!started) return std::unexpected(BrowserLaunchError{"打开浏览器失败", 0, started.error()});
  return {};
}

Result<void> OpenFolder(const std::filesystem::path& folder) {
  return StartDetached({"xdg-open", folder.string()});
}

Result<int> RunFolderOpener(const std::filesystem::path& folder) {
  return RunAndWait({"xdg-open", folder.string()});
}

bool FolderOpenerShowed(int exit_status) { return exit_status == 0; }

}  // namespace quorvel::platform
