// Windows twin of child_process_posix.cpp: CreateProcessW with standard output
// and error sent to files. Windows has no signals: Terminate and Kill end the
// child with TerminateProcess (status 128+SIGTERM / 128+SIGKILL, as a POSIX
// child killed by the signal reports it).
//
// Under Wine a test may start a Linux helper program (openssl, zip, the HTTPS
// update server): Wine runs it natively, and its path arguments are turned
// into Linux paths first, as such a program cannot read "C:\...". Wine gives
// no process handle for it and does not pass it the standard handles, so it
// runs under /bin/sh, which sends its output to the files and writes its pid
// and, when it ends, its exit status (128+N for a signal) to files of their own.
#include <windows.h>

#include <csignal>
#include <cwchar>
#include <fstream>
#include <random>
#include <stdexcept>

#include "testing/child_process.h"
#include "testing/testing.h"

namespace quorvel::testing {
namespace {

std::wstring Widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The C runtime's quoting rules, so the child's argv is exactly ours.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

bool IsLinuxProgram(const std::filesystem::path& program) {
  std::ifstream in(program, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

// "C:\x\y" as the Linux path Wine maps it to; other text unchanged.
std::string LinuxPath(const std::string& arg) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  static const auto convert = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  const bool absolute = arg.size() > 2 && arg[1] == ':' && (arg[2] == '\\' || arg[2] == '/');
  if (convert == nullptr || !absolute) return arg;
  char* unix_name = convert(Widen(arg).c_str());
  if (unix_name == nullptr) return arg;
  std::string out = unix_name;
  HeapFree(GetProcessHeap(), 0, unix_name);
  return out;
}

HANDLE OpenForChild(const std::filesystem::path& path, bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// $1 working folder, $2 pid file, $3 status file, $4 stdout, $5 stderr, then
// the program and its arguments.
constexpr char kLinuxWrapper[] =
    "cd \"$1\" || exit 127; pid=$2 status=$3 out=$4 err=$5; shift 5; "
    "\"$@\" </dev/null >\"$out\" 2>\"$err\" & echo $! >\"$pid.tmp\"; mv \"$pid.tmp\" \"$pid\"; "
    "wait $! 2>/dev/null; echo $? >\"$status.tmp\"; mv \"$status.tmp\" \"$status\"";

// Starts a Linux program; nothing to wait on but the files it writes.
void StartLinux(const std::vector<std::string>& argv) {
  std::wstring command;
  for (const auto& arg : argv) {
    if (!command.empty()) command += L' ';
    command += Quote(Widen(arg));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const std::wstring program = Widen(argv[0]);
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    throw std::runtime_error("CreateProcess failed: " + argv[0]);
  }
  if (info.hThread != nullptr) CloseHandle(info.hThread);
  if (info.hProcess != nullptr) CloseHandle(info.hProcess);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
  const auto dir =
      options.output_dir.empty() ? std::filesystem::temp_directory_path() : options.output_dir;
  // Process ids come back soon under Wine, and the files of an earlier test
  // program may still lie in a shared folder: a random part keeps names apart.
  static int counter = 0;
  static const unsigned run = std::random_device()();
  const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(run) + "-" +
                          std::to_string(++counter);
  out_ = dir / ("stdout-" + tag + ".txt");
  err_ = dir / ("stderr-" + tag + ".txt");

  const std::filesystem::path program =
      std::filesystem::path(std::u8string(argv[0].begin(), argv[0].end()));
  if (IsLinuxProgram(program)) {
    linux_pid_ = dir / ("pid-" + tag + ".txt");
    linux_status_ = dir / ("status-" + tag + ".txt");
    const auto cwd = options.cwd.empty() ? std::filesystem::current_path() : options.cwd;
    std::vector<std::string> wrapped{"/bin/sh",
                                     "-c",
                                     kLinuxWrapper,
                                     "sh",
                                     LinuxPath(cwd.string()),
                                     LinuxPath(linux_pid_.string()),
                                     LinuxPath(linux_status_.string()),
                                     LinuxPath(out_.string()),
                                     LinuxPath(err_.string())};
    if (!options.env.empty()) {
      wrapped.emplace_back("/usr/bin/env");
      for (const auto& [k, v] : options.env) wrapped.push_back(k + "=" + v);
    }
    for (const auto& arg : argv) wrapped.push_back(LinuxPath(arg));
    StartLinux(wrapped);
    WaitFor([&] { return std::filesystem::exists(linux_pid_); }, std::chrono::seconds(30));
    pid_ = std::atoi(ReadFile(linux_pid_).c_str());
    return;
  }
  std::wstring command;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (!command.empty()) command += L' ';
    command += Quote(Widen(argv[i]));
  }

  // The test's environment with the overrides applied, as a sorted block.
  std::map<std::wstring, std::wstring, std::less<>> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
      const std::wstring kv = e;
      const auto eq = kv.find(L'=', 1);
      if (eq != std::wstring::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [k, v] : options.env) env[Widen(k)] = Widen(v);
  std::wstring env_block;
  for (const auto& [k, v] : env) env_block += k + L"=" + v + L'\0';
  env_block += L'\0';

  HANDLE out = OpenForChild(out_, true);
  HANDLE err = OpenForChild(err_, true);
  HANDLE in = OpenForChild(L"NUL", false);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();
  const BOOL ok = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env_block.data(),
                                 cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
  for (HANDLE h : {out, err, in}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!ok) throw std::runtime_error("CreateProcess failed: " + argv[0]);
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = static_cast<int>(info.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    Kill();
    Wait(std::chrono::seconds(10));
  }
  if (process_ != nullptr) CloseHandle(static_cast<HANDLE>(process_));
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  if (!linux_status_.empty()) {
    if (!WaitFor([&] { return std::filesystem::exists(linux_status_); }, deadline)) {
      return std::nullopt;
    }
    status_ = std::atoi(ReadFile(linux_status_).c_str());
    return status_;
  }
  const auto ms = static_cast<DWORD>(deadline.count());
  if (WaitForSingleObject(static_cast<HANDLE>(process_), ms) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
  status_ = static_cast<int>(code);
  return status_;
}

void ChildProcess::Signal(int sig) {
  if (status_) return;
  if (!linux_status_.empty()) {
    if (pid_ > 0) StartLinux({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid_)});
    return;
  }
  TerminateProcess(static_cast<HANDLE>(process_), static_cast<UINT>(128 + sig));
}

}  // namespace quorvel::testing
