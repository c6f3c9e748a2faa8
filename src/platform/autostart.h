// Starting the program with the user's session: the auto-start entry.
//
// Windows: a value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// written and removed with the `reg` tool. Linux: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/quorvels.desktop (~/.config when the variable is
// unset or empty). Any thread may call these; calls for the same entry are not
// serialised.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvel::platform {

struct AutoStartEntry {
  /// The program's file name as it was started ("quorvels.exe"): the registry value's name.
  std::string name;
  /// The program's absolute path: what the session starts.
  std::filesystem::path program;
};

/// The entry for the program started as `argv0` (the process's first command-line
/// argument): its last path element, and the argument made absolute against the
/// current working folder. Fails when the argument is empty or the working folder
/// cannot be read.
[[nodiscard]] Result<AutoStartEntry> AutoStartEntryFor(std::string_view argv0);

/// Adds (`enable`) or removes the auto-start entry. On Linux removing an entry
/// that does not exist succeeds.
[[nodiscard]] Result<void> SetAutoStart(bool enable, const AutoStartEntry& entry);

/// The registry key that holds the auto-start values on Windows.
inline constexpr std::string_view kWindowsRunKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";

/// The `reg` command line (program first, one element per argument) that adds
/// or deletes the Windows auto-start value for `entry`.
[[nodiscard]] std::vector<std::string> WindowsAutoStartCommand(bool enable,
                                                               const AutoStartEntry& entry);

/// Where the Linux entry file goes, from XDG_CONFIG_HOME or HOME.
[[nodiscard]] Result<std::filesystem::path> LinuxAutoStartFile();

/// The text of the Linux entry file that starts `program`. Fails for a path
/// that a desktop entry cannot hold (a line break or a NUL).
[[nodiscard]] Result<std::string> LinuxDesktopEntry(const AutoStartEntry& entry);

}  // namespace quorvel::platform
