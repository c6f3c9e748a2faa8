// Paths longer than the Windows API's classic limit (MAX_PATH, 260 characters;
// 248 for a folder). The default install folder plus a date, a customer folder
// and a deep entry inside a package gets past it, and without the "\\?\" form
// every create, open and rename of such a path fails. The helper is plain text
// work, built on every platform so that its rules are tested everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::platform {

/// Whether this system has the classic limit at all (Windows only).
#ifdef _WIN32
inline constexpr bool kPathLengthLimited = true;
#else
inline constexpr bool kPathLengthLimited = false;
#endif

/// Paths from this many characters on get the long form: the limit of
/// CreateDirectoryW (MAX_PATH less room for an 8.3 name).
inline constexpr std::size_t kLongPathFrom = 248;

/// The form of a Windows path that the wide file functions accept at any
/// length: an absolute drive path (`C:\...` or `C:/...`) of kLongPathFrom
/// characters or more becomes `\\?\C:\...` with every separator a backslash,
/// empty and `.` segments dropped and `..` applied (the long form is taken
/// literally by the system, which would otherwise do that itself). Everything
/// else comes back unchanged: shorter paths, relative and drive-relative ones,
/// paths already in a `\\?\` or `\\.\` form, and network paths (`\\server\...`),
/// which are refused elsewhere and never turned into `\\?\UNC\...`.
[[nodiscard]] std::wstring LongPathForm(std::wstring_view path);

/// `path` in the long form on Windows, for handing to the system; unchanged on
/// other systems, which have no such limit.
[[nodiscard]] std::filesystem::path LongPath(const std::filesystem::path& path);

}  // namespace quorvel::platform
