// A program update kept by a service for its next start, and its installation
// then (see pending_install.h).
#include "update/pending_install.h"

#include <algorithm>
#include <system_error>

#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/service_notify.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "support/archive.h"
#include "support/paths.h"
#include "update/internal.h"

namespace quorvel::update {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPendingIni = "version.ini";
constexpr std::string_view kUpgradeSteps =
    "请按安装目录中 README.md 的“Upgrade”一节停止服务、解压新版本后再启动";

// The same checks a downloaded package passes before it is handed on: a version
// newer than the running one, then (checkPackage) the version file's signature by
// a key this build trusts and the package's size and digests.
[[nodiscard]] Result<void> CheckPending(const VersionInfo& info) {
  if (Kavupdate::CompareVersion(info.Version, kProgramVersion) != 1) {
    return Fail("待安装的版本 " + info.Version + " 不比当前版本 " + std::string(kProgramVersion) +
                " 新");
  }
  return Kavupdate::checkPackage(&info);
}

// Can the program write its own folder (a unit's ReadWritePaths= may leave it
// read-only)? Tried with a file of our own, removed again.
[[nodiscard]] Result<void> CheckWritable(const fs::path& dir) {
  const fs::path probe = dir / (".quorvels-write-test-" + internal::RandomNumber());
  auto file = platform::WritableFile::Open(probe, platform::WritableFile::Mode::kCreateNew, 0600);
  if (!file) return Fail(file.error());
  (void)file->Close();
  std::error_code ec;
  fs::remove(probe, ec);
  return {};
}

void RemovePending(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(PendingDir(root), ec);
  (void)platform::SyncDirectory(support::UpdateDir(root));
}

[[nodiscard]] Result<void> Unpack(const fs::path& package, const fs::path& dest) {
  const std::string name = platform::Utf8FromPath(package.filename());
  if (name.ends_with(".zip")) return support::Unzip(package, dest);
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) return support::UnGzip(package, dest);
  return Fail("不支持的升级包格式: " + name);
}

// Unpacks the checked package and renames the program's own files over the old
// ones; every other entry is left out and named in the log.
[[nodiscard]] Result<void> Install(const fs::path& root, const VersionInfo& info,
                                   logging::Logger& logger) {
  const fs::path unpacked = PendingDir(root) / "unzip";
  std::error_code ec;
  fs::remove_all(unpacked, ec);
  if (auto ok = Unpack(info.TempFile, unpacked); !ok) {
    return Fail("解压缩升级包失败: " + ok.error().message);
  }
  const auto& own = ProgramFiles();
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::Utf8FromPath(it->path().filename());
    if (std::find(own.begin(), own.end(), name) == own.end() || !it->is_regular_file()) {
      logger.Warn("升级包中的文件不属于程序，未安装", {{"file", name}});
    }
  }
  const fs::path program = unpacked / std::string(kProgramExecName);
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    return Fail("升级包中没有程序文件 " + std::string(kProgramExecName));
  }
  for (const auto& name : own) {
    const fs::path source = unpacked / name;
    if (!fs::is_regular_file(fs::symlink_status(source, ec))) continue;
    const bool is_program = name == kProgramExecName;
    if (auto ok = internal::InstallFile(source, root / name,
                                        is_program ? fs::perms::owner_exec : fs::perms::none);
        !ok) {
      return Fail("安装 " + name + " 失败: " + ok.error().message);
    }
  }
  return {};
}

}  // namespace

const std::vector<std::string>& ProgramFiles() {
  static const std::vector<std::string> files = {
      "README.md", "quorvels.service", "quorvels@.service", std::string(kProgramExecName)};
  return files;
}

bool UnderServiceManager() { return platform::StartedByServiceManager(); }

fs::path PendingDir(const fs::path& root) { return support::UpdateDir(root) / "pending"; }

Result<void> KeepPendingInstall(const fs::path& root, const VersionInfo& info) {
  if (info.IniText.empty()) return Fail("升级失败: 没有版本文件");
  if (auto ok = CheckWritable(root); !ok) {
    return Fail("服务无法替换自己的程序文件(" + ok.error().message + ")，不能在服务中升级；" +
                std::string(kUpgradeSteps));
  }
  const fs::path dir = PendingDir(root);
  RemovePending(root);
  const fs::path package = dir / info.Version / info.TempFile.filename();
  if (auto ok = platform::CreateDirectoriesDurably(package.parent_path()); !ok) {
    return Fail("保存升级包失败: " + ok.error().message);
  }
  if (auto ok = internal::InstallFile(info.TempFile, package); !ok) {
    RemovePending(root);
    return Fail("保存升级包失败: " + ok.error().message);
  }
  if (auto ok = platform::WriteFileAtomically(dir / kPendingIni, info.IniText,
                                              dir / (std::string(kPendingIni) + ".tmp"), 0600);
      !ok) {
    RemovePending(root);
    return Fail("保存升级包失败: " + ok.error().message);
  }
  return {};
}

PendingOutcome FinishPendingInstall(const fs::path& root, logging::Logger& logger) {
  const fs::path dir = PendingDir(root);
  std::error_code ec;
  if (!fs::exists(dir, ec)) return PendingOutcome::kNone;
  auto text = platform::ReadWholeFile(dir / kPendingIni);
  if (!text || !*text) {
    // A keep cut short before its version file was written: nothing was pending.
    RemovePending(root);
    return PendingOutcome::kNone;
  }
  const Kavupdate updater(root);
  auto refuse = [&](const std::string& why) {
    internal::Print("待安装的升级被拒绝: " + why);
    logger.Error("待安装的升级被拒绝，已删除", {{"error", why}});
    RemovePending(root);
    return PendingOutcome::kRefused;
  };
  auto info = internal::ReadVersionIni((*text)->view(), updater.BaseUrl(), dir, kProductKey,
                                       internal::HttpsOnlyBuild());
  if (!info) return refuse(info.error().message);
  if (auto ok = CheckPending(**info); !ok) return refuse(ok.error().message);
  logger.Info("安装待安装的升级", {{"version", (*info)->Version}});
  if (auto ok = Install(root, **info, logger); !ok) return refuse(ok.error().message);
  RemovePending(root);
  logger.Info("升级已安装，启动新版本", {{"version", (*info)->Version}});
  internal::Print("升级已安装: " + (*info)->Version);
  return PendingOutcome::kInstalled;
}

}  // namespace quorvel::update
