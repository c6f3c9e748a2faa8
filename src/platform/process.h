// Starting other programs: the browser, the folder opener, the external updater.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace quorvel::platform {

// Every program started here begins with default signal handling and an empty
// signal mask, whatever this process blocks or ignores, in its own session on
// Linux, and with the system's default error mode on Windows. A program that
// cannot be started (missing, not executable, bad interpreter) is an error.

/// Starts `argv[0]` (a path, or a name looked up on PATH) with the given
/// arguments and does not wait for it; its standard streams are the null
/// device. It never becomes a zombie of this process (a thread reaps it).
[[nodiscard]] Result<void> StartDetached(const std::vector<std::string>& argv);

/// Replaces this process's image with `argv[0]` (a path), keeping its id, its
/// environment and its standard streams, with the signal mask and signal
/// handling reset as for a started program. Returns only on failure. Not
/// available on Windows (an error there).
[[nodiscard]] Result<void> ReplaceProcess(const std::vector<std::string>& argv);

/// Starts `argv` and waits for it; returns its exit status.
[[nodiscard]] Result<int> RunAndWait(const std::vector<std::string>& argv);

/// Exit status and everything a program wrote to standard output and standard
/// error (interleaved as written).
struct ProgramOutput {
  int status = 0;
  std::string output;
};

/// Starts `argv`, collects its standard output and error together and waits for it.
[[nodiscard]] Result<ProgramOutput> RunAndCapture(const std::vector<std::string>& argv);

/// Why a browser launch failed, worded as the log records it.
struct BrowserLaunchError {
  /// The log message naming the failed step ("加载shell32.dll失败",
  /// "查找ShellExecuteW函数失败", "打开浏览器失败").
  std::string message;
  /// What the launcher returned, when it was called (ShellExecuteW's value).
  std::optional<std::int64_t> ret;
  /// The system's error; absent when the system reported none.
  std::optional<Error> cause;
};

/// Opens a web address in the user's default browser (xdg-open on Linux,
/// ShellExecuteW of shell32.dll, loaded at run time, on Windows).
[[nodiscard]] std::expected<void, BrowserLaunchError> OpenInBrowser(const std::string& url);

/// Shows a folder in the desktop's file browser (xdg-open / explorer).
[[nodiscard]] Result<void> OpenFolder(const std::filesystem::path& folder);

/// Runs the desktop's folder opener (xdg-open / explorer) on `folder` and waits
/// for it to end; returns its exit status.
[[nodiscard]] Result<int> RunFolderOpener(const std::filesystem::path& folder);

/// Whether the folder opener's exit status means it showed the folder: explorer
/// ends with 1 even then, while xdg-open's 1 means it was called wrongly.
[[nodiscard]] bool FolderOpenerShowed(int exit_status);

/// Looks a program up on PATH; empty when not found.
std::filesystem::path FindOnPath(const std::string& name);

}  // namespace quorvel::platform
