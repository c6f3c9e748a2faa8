// What the file helpers build on the platform's own primitives, the same on
// every platform.
#include "platform/fs.h"

namespace quorvel::platform {

Result<void> WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                                 const std::filesystem::path& temporary, unsigned permissions) {
  auto written = [&]() -> Result<void> {
    auto file = WritableFile::Open(temporary, WritableFile::Mode::kTruncate, permissions);
    if (!file) return Fail(file.error());
    if (auto r = file->Write(data); !r) return r;
    if (auto r = file->Sync(); !r) return r;
    if (auto r = file->Close(); !r) return r;
    return ReplaceFile(temporary, target);
  }();
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return written;
  }
  return SyncDirectory(target.parent_path());
}

}  // namespace quorvel::platform
