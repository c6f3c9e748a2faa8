#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

Result<std::filesystem::path> Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  auto found = FindOnPath(program);
  if (found.empty()) return Fail("exec: \"" + program + "\": executable file not found in $PATH");
  return found;
}

Result<pid_t> Spawn(const std::filesystem::path& exe, const std::vector<std::string>& argv) {
  auto args = ArgvPointers(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, args.data(), environ);
  if (rc != 0) return Fail(SystemError(rc, "fork/exec", exe));
  return pid;
}

Result<int> Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(LastSystemError("wait"));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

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
  // A short-lived intermediate shell starts the program in the background and
  // exits at once, so the program is re-parented to init and never left as a
  // zombie of ours. Arguments travel as positional parameters, never as shell text.
  std::vector<std::string> shell = {"/bin/sh", "-c", "\"$0\" \"$@\" </dev/null >/dev/null 2>&1 &",
                                    exe->string()};
  shell.insert(shell.end(), argv.begin() + 1, argv.end());
  auto pid = Spawn("/bin/sh", shell);
  if (!pid) return Fail(pid.error());
  auto status = Wait(*pid);
  if (!status) return Fail(status.error());
  return {};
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
  auto args = ArgvPointers(argv);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, exe->c_str(), &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(SystemError(rc, "fork/exec", *exe));
  }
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

}  // namespace quorvel::platform
