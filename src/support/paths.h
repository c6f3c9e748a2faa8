// Where the program keeps its files.
#pragma once

#include <filesystem>

namespace quorvel::support {

/// The folder of the running executable (symbolic links resolved), under which
/// every file of the program lies; empty if it cannot be determined.
std::filesystem::path GetRootPath();

/// Well-known places under a root path. runtime/ holds the task list, the logs,
/// the login token and the console key: its owner's only (0700 on POSIX).
inline std::filesystem::path RuntimeDir(const std::filesystem::path& root) {
  return root / "runtime";
}
inline std::filesystem::path LogDir(const std::filesystem::path& root) {
  return RuntimeDir(root) / "logs";
}
inline std::filesystem::path TmpDir(const std::filesystem::path& root) {
  return RuntimeDir(root) / "tmp";
}
inline std::filesystem::path UpdateDir(const std::filesystem::path& root) {
  return RuntimeDir(root) / "update";
}

}  // namespace quorvel::support
