// Where the program keeps its files.
#pragma once

#include <filesystem>

namespace quorvel::support {

/// The folder of the running executable (symbolic links resolved), under which
/// every file of the program lies; empty if it cannot be determined.
std::filesystem::path GetRootPath();

/// Well-known places under a root path.
inline std::filesystem::path LogDir(const std::filesystem::path& root) {
  return root / "runtime" / "logs";
}
inline std::filesystem::path TmpDir(const std::filesystem::path& root) {
  return root / "runtime" / "tmp";
}
inline std::filesystem::path UpdateDir(const std::filesystem::path& root) {
  return root / "runtime" / "update";
}

}  // namespace quorvel::support
