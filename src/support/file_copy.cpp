#include "support/file_copy.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"

#undef CopyFile  // from <windows.h> on Windows; this file defines support::CopyFile

namespace quorvel::support {
namespace fs = std::filesystem;

namespace {

Error ErrnoError(int code, std::string_view op, const fs::path& path) {
  return platform::FromErrorCode(std::error_code(code, std::generic_category()), op, path);
}

}  // namespace

Result<void> CreateFolders(const fs::path& dir, unsigned mode,
                           const std::function<void(const fs::path&)>& created) {
  std::error_code ec;
  // The long form where Windows needs it; `dir` itself stays the plain path
  // whose parents are walked and which errors and `created` report.
  const fs::path os_dir = platform::LongPath(dir);
  if (dir.empty() || fs::is_directory(os_dir, ec)) return {};
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto r = CreateFolders(parent, mode, created); !r) return r;
  }
  if (!fs::create_directory(os_dir, ec)) {
    if (ec) return Fail(platform::FromErrorCode(ec, "mkdir", dir));
    return {};
  }
  if (created) created(dir);
  const auto dropped = static_cast<fs::perms>(kPermissionBits & ~mode);
  if (dropped != fs::perms::none) {
    fs::permissions(os_dir, dropped, fs::perm_options::remove, ec);
    if (ec) return Fail(platform::FromErrorCode(ec, "chmod", dir));
  }
  return {};
}

Result<platform::WritableFile> createFile(const fs::path& path) {
  if (auto r = CreateFolders(path.parent_path(), 0755); !r) return Fail(r.error());
  return platform::WritableFile::Open(path, platform::WritableFile::Mode::kTruncate, 0666);
}

Result<void> CopyFile(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  const auto status = fs::symlink_status(src, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "stat", src));
  if (!fs::is_regular_file(status))
    return Fail(platform::Utf8FromPath(src) + " is not a regular file");
  if (fs::equivalent(src, dst, ec) && !ec) {
    return Fail(platform::Utf8FromPath(src) + " and " + platform::Utf8FromPath(dst) +
                " are the same file");
  }

  errno = 0;
  // A stream opened from the path takes its wide form on Windows, so Chinese
  // names open whatever the code page.
  std::ifstream in(src, std::ios::binary);
  if (!in) return Fail(ErrnoError(errno != 0 ? errno : EIO, "open", src));
  auto out = platform::WritableFile::Open(dst, platform::WritableFile::Mode::kTruncate, 0666);
  if (!out) return Fail(out.error());

  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      if (auto r = out->Write(std::string_view(buffer.data(), n)); !r) return r;
    }
    if (n < buffer.size()) {
      if (in.bad()) return Fail(ErrnoError(errno != 0 ? errno : EIO, "read", src));
      break;
    }
  }
  // A failed close can mean the data never reached the disk; CutFile must not
  // delete the source after such a copy.
  return out->Close();
}

Result<void> CutFile(const fs::path& src, const fs::path& dst) {
  if (platform::RenameReplacing(src, dst)) return {};
  if (auto r = CopyFile(src, dst); !r) return r;
  std::error_code ec;
  if (!fs::remove(src, ec) && ec) return Fail(platform::FromErrorCode(ec, "remove", src));
  return {};
}

}  // namespace quorvel::support
