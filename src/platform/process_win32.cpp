/*
 * Starts other programs on Windows and opens folders and web addresses. Spawn is the common path:
 * Resolve turns the program name into a file, CommandLine joins the arguments into one quoted
 * string, and CreateProcessW starts the child. Spawn hands back an open process handle that its
 * caller owns: StartDetached closes it at once, while the functions that wait pass it to
 * WaitAndClose. RunAndCapture adds a pipe and must drain it before waiting. OpenInBrowser does not
 * use Spawn; it calls ShellExecuteW from a shell32.dll loaded for that one call.
 */
#include <windows.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/process.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/text_win32.h"

namespace quorvel::platform {
namespace {

using win32::Narrow;
using win32::Widen;

bool IsFile(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/// `name` with ".exe" added when it has no extension.
std::wstring ProgramFileName(const std::string& name) {
  std::wstring file = Widen(name);
  if (!std::filesystem::path(file).has_extension()) file += L".exe";
  return file;
}

std::filesystem::path SystemFolder(bool windows_folder) {
  std::array<wchar_t, MAX_PATH> buffer{};
  const UINT n = windows_folder ? GetWindowsDirectoryW(buffer.data(), MAX_PATH)
                                : GetSystemDirectoryW(buffer.data(), MAX_PATH);
  // On success n is the length without the NUL. A buffer that is too small gives the needed size
  // instead, so n >= MAX_PATH means there is no usable path. Resolve skips an empty folder.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buffer.data(), n));
}

// A bare program name is looked up in the system folders before PATH, and never
// in the working or program folder, so a stray reg.exe or explorer.exe there is
// not what runs.
[[nodiscard]] Result<std::filesystem::path> Resolve(const std::string& program) {
  // A separator or colon marks a path, which is used as given: no search, no added ".exe" and no
  // existence check, so a missing file shows up only when CreateProcessW fails.
  if (program.find_first_of("\\/:") != std::string::npos)
    return std::filesystem::path(Widen(program));
  const std::wstring file = ProgramFileName(program);
  // The system directory comes first, where reg.exe lives, then the Windows directory, where
  // explorer.exe lives.
  for (const bool windows_folder : {false, true}) {
    const auto dir = SystemFolder(windows_folder);
    if (!dir.empty() && IsFile(dir / file)) return dir / file;
  }
  auto found = FindOnPath(program);
  if (found.empty()) return Fail("exec: \"" + program + "\": executable file not found in %PATH%");
  return found;
}

/// One argument quoted the way CommandLineToArgvW and the C runtime split it.
std::wstring QuoteArgument(const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  // Backslashes are literal except in front of a quote, so each run is counted before it is
  // written. The input a\"b has one backslash before the quote and gets 1 * 2 + 1 = 3, giving
  // "a\\\"b".
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

std::wstring CommandLine(const std::filesystem::path& exe, const std::vector<std::string>& argv) {
  std::wstring line = QuoteArgument(exe.native());
  // Starts at 1 because the resolved path has already taken the place of argv[0].
  for (std::size_t i = 1; i < argv.size(); ++i) {
    line += L' ';
    line += QuoteArgument(Widen(argv[i]));
  }
  return line;
}

struct SpawnOptions {
  /// Console tools (reg) run without any window.
  bool hidden = false;
  /// Receives the child's standard output and error (must be inheritable).
  HANDLE output = nullptr;
  DWORD extra_flags = 0;
};

/// Starts the program directly (no shell), returns the process handle.
[[nodiscard]] Result<HANDLE> Spawn(const std::vector<std::string>& argv,
                                   const SpawnOptions& options) {
  if (argv.empty()) return Fail("start: no program given");
  auto exe = Resolve(argv[0]);
  if (!exe) return Fail(exe.error());
  std::wstring command_line = CommandLine(*exe, argv);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // The child starts with the system's default error mode, not ours (the
  // counterpart of the default signal handling POSIX children get). No new
  // process group: that would start it with Ctrl+C disabled.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_DEFAULT_ERROR_MODE | options.extra_flags;
  if (options.hidden) {
    startup.dwFlags |= STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }
  BOOL inherit = FALSE;
  // With handles to hand over, the child inherits exactly those: inheriting
  // every inheritable handle would also pass on the pipe of another thread's
  // child started at the same moment, whose reader then waits for our child too.
  std::vector<char> attribute_buffer;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  // The attribute list keeps a pointer to this array, not a copy, so the array must outlive the
  // list.
  HANDLE inherited[1] = {options.output};
  // Holds a reference, so it sees the list only once attributes is set after a successful
  // initialisation. Being declared after attribute_buffer, it is destroyed first and deletes the
  // list while its memory still exists.
  struct FreeAttributes {
    LPPROC_THREAD_ATTRIBUTE_LIST& list;
    ~FreeAttributes() {
      if (list != nullptr) DeleteProcThreadAttributeList(list);
    }
  } free_attributes{attributes};
  if (options.output != nullptr) {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = options.output;
    startup.hStdError = options.output;
    inherit = TRUE;
    SIZE_T size = 0;
    // This first call is expected to fail; it only reports the size needed for one attribute.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_buffer.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());  // NOLINT
    if (InitializeProcThreadAttributeList(list, 1, 0, &size) == 0) {
      return Fail(LastSystemError("fork/exec", *exe));
    }
    attributes = list;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  sizeof inherited, nullptr, nullptr) == 0) {
      return Fail(LastSystemError("fork/exec", *exe));
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  STARTUPINFOEXW startup_ex{};
  startup_ex.StartupInfo = startup;
  // The size must agree with EXTENDED_STARTUPINFO_PRESENT, which is set only when there is an
  // attribute list.
  startup_ex.StartupInfo.cb = attributes != nullptr ? sizeof startup_ex : sizeof startup;
  startup_ex.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, so it gets the mutable buffer of a local
  // string.
  if (CreateProcessW(exe->c_str(), command_line.data(), nullptr, nullptr, inherit, flags, nullptr,
                     nullptr, &startup_ex.StartupInfo, &info) == 0) {
    return Fail(LastSystemError("fork/exec", *exe));
  }
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Takes ownership of the handle and closes it on failure too, but only after the error has been
// read, since CloseHandle may change it. Codes above INT_MAX turn negative: 0xC0000005 comes back
// as -1073741819.
[[nodiscard]] Result<int> WaitAndClose(HANDLE process) {
  Result<int> status = Fail("wait: no exit status");
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    status = Fail(LastSystemError("wait"));
  } else if (DWORD code = 0; GetExitCodeProcess(process, &code) == 0) {
    status = Fail(LastSystemError("wait"));
  } else {
    status = static_cast<int>(code);
  }
  CloseHandle(process);
  return status;
}

std::string FolderArgument(const std::filesystem::path& folder) {
  // explorer understands only backslashes.
  auto native = folder;
  native.make_preferred();
  return win32::PathUtf8(native);
}

}  // namespace

std::filesystem::path FindOnPath(const std::string& name) {
  const std::wstring file = ProgramFileName(name);
  const std::wstring path = Widen(GetEnv("PATH"));
  std::size_t start = 0;
  // Without a further semicolon end becomes path.size(), so start moves past it and the loop
  // stops. For "C:\a;C:\b" (9 characters) start goes 0, 5, 10. Empty entries are skipped, as they
  // would make the candidate relative to the working directory.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(L';', start), path.size());
    const std::wstring dir = path.substr(start, end - start);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / file;
      if (IsFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

Result<void> StartDetached(const std::vector<std::string>& argv) {
  auto process = Spawn(argv, {.hidden = false, .output = nullptr, .extra_flags = DETACHED_PROCESS});
  if (!process) return Fail(process.error());
  // Closing the handle leaves the child running.
  CloseHandle(*process);
  return {};
}

Result<void> ReplaceProcess(const std::vector<std::string>& argv) {
  (void)argv;
  return Fail("exec: a process cannot replace its image on Windows");
}

Result<int> RunAndWait(const std::vector<std::string>& argv) {
  auto process = Spawn(argv, {.hidden = true, .output = nullptr, .extra_flags = 0});
  if (!process) return Fail(process.error());
  return WaitAndClose(*process);
}

Result<ProgramOutput> RunAndCapture(const std::vector<std::string>& argv) {
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (CreatePipe(&read_end, &write_end, &inheritable, 0) == 0) {
    return Fail(LastSystemError("pipe"));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  auto process = Spawn(argv, {.hidden = true, .output = write_end, .extra_flags = 0});
  CloseHandle(write_end);  // the child holds its own copy; EOF comes when it exits
  if (!process) {
    CloseHandle(read_end);
    return Fail(process.error());
  }
  ProgramOutput result;
  std::array<char, 4096> buffer{};
  DWORD n = 0;
  // The pipe is emptied before the wait, because a child blocked on a full pipe would never exit.
  // Once the write ends are closed ReadFile fails, which ends the loop.
  while (ReadFile(read_end, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) != 0 &&
         n > 0) {
    result.output.append(buffer.data(), n);
  }
  CloseHandle(read_end);
  auto status = WaitAndClose(*process);
  if (!status) return Fail(status.error());
  result.status = *status;
  return result;
}

std::expected<void, BrowserLaunchError> OpenInBrowser(const std::string& url) {
  // Only the system folder is searched, so no shell32.dll beside the program is loaded.
  HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (shell == nullptr) {
    return std::unexpected(
        BrowserLaunchError{"加载shell32.dll失败", std::nullopt, LastSystemError("")});
  }
  using ShellExecuteFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  auto* const execute = reinterpret_cast<ShellExecuteFn>(  // NOLINT
      reinterpret_cast<void (*)()>(GetProcAddress(shell, "ShellExecuteW")));
  if (execute == nullptr) {
    auto error = LastSystemError("");
    FreeLibrary(shell);
    return std::unexpected(BrowserLaunchError{"查找ShellExecuteW函数失败", std::nullopt, error});
  }
  const std::wstring file = Widen(url);
  SetLastError(0);
  HINSTANCE returned = execute(nullptr, L"open", file.c_str(), L"", L"", SW_SHOWNORMAL);
  // Read before FreeLibrary, which may replace the last error.
  const DWORD last_error = GetLastError();
  FreeLibrary(shell);
  const auto ret = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(returned));  // NOLINT
  // ShellExecuteW signals success with a value above 32; 2, for example, means file not found.
  // When the last error is 0 the cause stays empty and only ret tells the reason.
  if (ret <= 32) {
    std::optional<Error> cause;
    if (last_error != 0) cause = SystemError(static_cast<int>(last_error), "");
    return std::unexpected(BrowserLaunchError{"打开浏览器失败", ret, cause});
  }
  return {};
}

Result<void> OpenFolder(const std::filesystem::path& folder) {
  return StartDetached({"explorer", FolderArgument(folder)});
}

Result<int> RunFolderOpener(const std::filesystem::path& folder) {
  auto process = Spawn({"explorer", FolderArgument(folder)},
                       {.hidden = false, .output = nullptr, .extra_flags = 0});
  if (!process) return Fail(process.error());
  return WaitAndClose(*process);
}

// Explorer commonly exits with 1 even after showing the folder, so 1 counts as success like 0.
bool FolderOpenerShowed(int exit_status) { return exit_status == 0 || exit_status == 1; }

}  // namespace quorvel::platform
