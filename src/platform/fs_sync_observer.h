// Inside the platform layer only: tells the test seam of fs.h about a sync.
#pragma once

#include <filesystem>

namespace quorvel::platform {

void NotifySynced(const std::filesystem::path& path);

}  // namespace quorvel::platform
