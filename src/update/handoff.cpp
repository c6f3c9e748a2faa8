// The hand-off to the external updater and the start-up self-update of that
// updater: its version query, the parameters handed to it, and the installation
// of its package into the root path.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/file_names.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/archive.h"
#include "support/json.h"
#include "support/text.h"
#include "update/internal.h"
#include "update/update.h"

namespace quorvel::update {
namespace fs = std::filesystem;

namespace {

using internal::Print;
// Names compare as the system does: on Windows KAVUPDATE.EXE is the updater,
// CONFIG.JSON the config.
using platform::SameFileName;

std::string Extension(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Collects the files below `dir` (depth first, names in byte order) as paths
// relative to `top`.
[[nodiscard]] Result<void> Walk(const fs::path& top, const fs::path& dir, const fs::path& rel_dir,
                                std::vector<fs::path>& files) {
  std::error_code ec;
  std::vector<fs::path> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return Fail(platform::FromErrorCode(ec, "open", dir));
  std::sort(names.begin(), names.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& name : names) {
    const fs::path entry = dir / name;
    const fs::path rel = rel_dir / name;
    const auto st = fs::symlink_status(entry, ec);
    if (ec) return Fail(platform::FromErrorCode(ec, "lstat", entry));
    if (platform::Utf8FromPath(rel).starts_with("..")) {
      return Fail("illegal file path: " + platform::Utf8FromPath(top) + "-" +
                  platform::Utf8FromPath(entry) + "-" + platform::Utf8FromPath(rel));
    }
    if (st.type() == fs::file_type::directory) {
      if (auto ok = Walk(top, entry, rel, files); !ok) return ok;
    } else {
      files.push_back(rel);
    }
  }
  return {};
}

// Deletes what an install cut short left beside `target`: its temporary copies,
// named "<target>.tmp-<digits>".
void RemoveStaleCopies(const fs::path& target) {
  const std::string prefix = platform::Utf8FromPath(target.filename()) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = platform::Utf8FromPath(it->path().filename());
    if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (suffix.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::error_code removed;
    fs::remove(it->path(), removed);
  }
}

}  // namespace

// A temporary file beside the target with its final permissions, synced, then
// renamed over it; a failed folder sync after the rename goes to the platform's
// after-rename reporter.
Result<void> internal::InstallFile(const fs::path& source, const fs::path& target,
                                   fs::perms add_permissions) {
  std::error_code ec;
  const auto existing = fs::status(target, ec);
  fs::perms permissions = fs::perms::unknown;
  if (!ec && fs::is_regular_file(existing)) {
    permissions = existing.permissions() | add_permissions;
  } else if (const auto unpacked = fs::status(source, ec); !ec) {
    permissions = unpacked.permissions() | add_permissions;
  }
  errno = 0;
  std::ifstream in(source, std::ios::binary);
  if (!in) return Fail(platform::ErrnoError(errno != 0 ? errno : ENOENT, "open", source));

  RemoveStaleCopies(target);
  fs::path temporary = target;
  temporary += ".tmp-" + internal::RandomNumber();
  auto out = platform::AtomicFile::Create(
      target, {.permissions = 0666, .temporary = temporary, .fresh_temporary = true});
  if (!out) return Fail(out.error());
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) return Fail(platform::ErrnoError(errno != 0 ? errno : EIO, "read", source));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) continue;
    if (auto w = out->Write({buffer.data(), n}); !w) return w;
  }
  // The mode goes to disk with the data: set after the sync, a power cut could
  // leave the updater installed but no longer executable.
  if (permissions != fs::perms::unknown) fs::permissions(temporary, permissions, ec);
  if (auto committed = out->Commit(); !committed) return Fail(committed.error());
  return {};
}

namespace {

// Why an entry of the updater's package may not be installed; empty when it may.
// The package installs the updater and its named companions, nothing else: not
// the program, not its configuration (the factory address and so the token),
// not runtime/ (tasks, logs, the console key).
std::string RefusalReason(const fs::path& rel, std::string_view exec_name) {
  if (SameFileName(platform::Utf8FromPath(rel), exec_name)) return {};
  for (const std::string_view companion : kUpdaterCompanions) {
    if (SameFileName(platform::Utf8FromPath(rel), companion)) return {};
  }
  if (rel.is_absolute() || rel.has_root_name() || platform::Utf8FromPath(rel).starts_with("..")) {
    return "在安装目录之外";
  }
  const std::string first = platform::Utf8FromPath(*rel.begin());
  if (SameFileName(first, "runtime")) return "运行数据目录runtime";
  if (SameFileName(platform::Utf8FromPath(rel), "config.json")) return "配置文件";
  for (const auto& element : rel) {
    const std::string name = platform::Utf8FromPath(element);
    const std::string program(kProgramExecName);
    if (SameFileName(name, program) || SameFileName(name, "quorvels") ||
        SameFileName(name, "quorvels.exe")) {
      return "主程序";
    }
  }
  return "不是kavupdate的文件";
}

}  // namespace

Result<std::string> Kavupdate::GetUpdateParams(const VersionInfo& info, const fs::path& dist,
                                               std::string_view exec_name) {
  // Written by hand so that the updater gets the same escaping as every other
  // JSON text the program writes: <, > and & (and the two Unicode line
  // separators) as \u escapes.
  std::string out;
  support::json::Writer w(out);
  w.BeginObject();
  w.String("title", "kavupdate升级");
  w.String("file", platform::Utf8FromPath(info.TempFile));
  w.String("dist", platform::Utf8FromPath(dist));
  w.Int("wait_pid", 110);
  w.Key("run_shell");
  w.BeginArray();
  w.String(platform::Utf8FromPath(dist / std::string(exec_name)));
  w.EndArray();
  w.EndObject();
  return out;
}

Result<std::string> Kavupdate::GetKavupdateVersion() {
  auto run = platform::RunAndCapture({platform::Utf8FromPath(path_ / exec_name_), "version"});
  if (!run) return Fail("执行命令失败:" + run.error().message);
  if (run->status != 0) return Fail("执行命令失败:exit status " + std::to_string(run->status));
  std::string version(support::Trim(run->output));
  {
    platform::MutexLock lock(mu_);
    version_ = version;
  }
  return version;
}

Result<bool> Kavupdate::CheckUpdate() {
  std::fputs("检查kavupdate版本...", stdout);
  std::fflush(stdout);
  // A version that cannot be read stays empty and counts as 0.0.0 below.
  (void)GetKavupdateVersion();
  auto remote = CheckRemoteVersion(kUpdaterProductKey);
  if (!remote) {
    Print("kavupdate检查更新失败: " + remote.error().message);
    return Fail(remote.error());
  }
  const VersionInfo& info = **remote;
  std::string current = Version();
  if (current.empty()) {
    current = "0.0.0";
    platform::MutexLock lock(mu_);
    version_ = current;
  }
  Print("当前版本: " + current + " 最新版本: " + info.Version +
        " file: " + platform::Utf8FromPath(path_) + " " + exec_name_);
  if (CompareVersion(info.Version, current) != 1) {
    if (CompareVersion(info.Version, current) < 0) {
      Print("kavupdate更新被拒绝:服务器上的版本 " + info.Version + " 不比当前版本 " + current +
            " 新");
    }
    return false;
  }
  Print("有新版本可用: " + info.Version + " 当前版本: " + current);

  // Only a verified package is ever renamed to TempFile, but one left by an older
  // version of this program, or damaged on disk, would otherwise block every
  // later start: it is deleted and downloaded again.
  std::error_code ec;
  bool ready = false;
  if (fs::exists(info.TempFile, ec)) {
    auto checked = checkPackage(&info);
    ready = checked.has_value();
    if (!ready) {
      Print("升级包校验失败,删除后重新下载: " + checked.error().message);
      fs::remove(info.TempFile, ec);
    }
  }
  if (!ready) {
    if (auto ok = DownloadFile(info); !ok) return Fail(ok.error());
  }
  if (auto ok = doUpdate(info); !ok) return Fail(ok.error());
  Print("更新完成");
  return true;
}

Result<bool> Kavupdate::doUpdate(const VersionInfo& info) {
  const fs::path unzip = info.TempFile.parent_path() / "unzip";
  // Files left by an earlier attempt must not be taken for this package's.
  std::error_code cleared;
  fs::remove_all(unzip, cleared);
  if (auto ok = CheckDir(unzip); !ok) {
    return Fail("升级失败,无法创建升级包临时目录:" + ok.error().message);
  }
  const std::string name = platform::Utf8FromPath(info.TempFile.filename());
  Result<void> unpacked;
  if (name.ends_with(".zip")) {
    unpacked = support::Unzip(info.TempFile, unzip);
  } else if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    unpacked = support::UnGzip(info.TempFile, unzip);
  } else {
    return Fail("升级失败,不支持的升级包格式:" + Extension(name));
  }
  if (!unpacked) return Fail("升级失败,解压缩升级包失败:" + unpacked.error().message);

  std::vector<fs::path> files;
  if (auto ok = Walk(unzip, unzip, fs::path(), files); !ok) {
    return Fail("升级失败,读取升级文件列表失败:" + ok.error().message);
  }
  // Every entry is vetted before the first file is installed: a package holding
  // anything but the updater is skipped as a whole.
  bool has_updater = false;
  for (const auto& rel : files) {
    const std::string reason = RefusalReason(rel, exec_name_);
    if (!reason.empty()) {
      return Fail("升级失败,kavupdate升级包含有不允许安装的文件:" + platform::Utf8FromPath(rel) +
                  "(" + reason + "),已跳过本次更新");
    }
    if (SameFileName(platform::Utf8FromPath(rel), exec_name_)) has_updater = true;
  }
  if (!has_updater) return Fail("升级失败,kavupdate升级包中没有" + exec_name_ + ",已跳过本次更新");
  for (const auto& rel : files) {
    const fs::path target = path_ / rel;
    if (auto ok = platform::CreateDirectoriesDurably(target.parent_path()); !ok) {
      return Fail(ok.error());
    }
    // Packages made on Windows carry no execute bits; the updater must run.
    const bool is_updater = SameFileName(platform::Utf8FromPath(rel), exec_name_);
    if (auto ok = internal::InstallFile(unzip / rel, target,
                                        is_updater ? fs::perms(0755) : fs::perms::none);
        !ok) {
      return Fail(ok.error());
    }
  }
  return true;
}

}  // namespace quorvel::update
