/*
 * Takes the executable's folder as the root; a failed lookup gives an empty path.
 */
#include "support/paths.h"

#include "platform/system.h"

namespace quorvel::support {

std::filesystem::path GetRootPath() {
  auto exe = platform::ExecutablePath();
  if (!exe) return {};
  return exe->parent_path();
}

}  // namespace quorvel::support
