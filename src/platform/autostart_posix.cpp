// The auto-start entry on Linux: an XDG autostart desktop file.
#include <system_error>

#include "platform/autostart.h"
#include "platform/fs.h"
#include "platform/system_error.h"

namespace quorvel::platform {

Result<void> SetAutoStart(bool enable, const AutoStartEntry& entry) {
  auto file = LinuxAutoStartFile();
  if (!file) return Fail(file.error());
  std::error_code ec;
  if (!enable) {
    // Nothing to remove is the state asked for, not a failure.
    std::filesystem::remove(*file, ec);
    if (ec) return Fail(FromErrorCode(ec, "remove", *file));
    return {};
  }
  auto text = LinuxDesktopEntry(entry);
  if (!text) return Fail(text.error());
  std::filesystem::create_directories(file->parent_path(), ec);
  if (ec) return Fail(FromErrorCode(ec, "mkdir", file->parent_path()));
  auto tmp = *file;
  tmp += ".tmp";
  return WriteFileAtomically(*file, *text, tmp, 0644);
}

}  // namespace quorvel::platform
