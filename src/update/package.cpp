// Package download and verification: the console's download with progress, the
// start-up download of the external updater, and the digest check. A package is
// written as TempFile.part and renamed to TempFile only once it has passed
// verification, so an interrupted or corrupted download never sits where a
// verified package is expected.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/fs.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/archive.h"
#include "support/file_copy.h"
#include "support/http_client.h"
#include "update/digest.h"
#include "update/internal.h"
#include "update/signature.h"
#include "update/update.h"

namespace quorvel::update {
namespace fs = std::filesystem;

namespace {

using internal::PartFile;
using internal::Print;
using internal::RandomNumber;
using internal::RequestURL;

constexpr std::string_view kDownloadBusy = "已有更新包正在下载,请稍后再试";

std::string StatusLine(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  std::string line = std::to_string(status);
  for (const auto& [code, reason] : kReasons) {
    if (code == status) {
      line += ' ';
      line += reason;
    }
  }
  return line;
}

// What a download that goes past the signed size is refused with: the transfer
// stops there, the bytes are not kept.
std::string OversizeText(std::int64_t size) {
  return "更新被拒绝:服务器发送的升级包超过版本文件所写的大小(" + std::to_string(size) + "字节)";
}

// Fetches `url` into dir/name: the file is made only once the reply's status is 200.
// With `max_size` >= 0, a reply announcing or sending more bytes fails.
[[nodiscard]] Result<void> DownFileWith(support::HttpClient& client, const std::string& url,
                                        const fs::path& dir, const std::string& name,
                                        std::int64_t max_size = -1) {
  const std::string request_url = RequestURL(url);
  if (auto ok = support::CheckRequestURL(request_url); !ok) return Fail(ok.error());
  int status = 0;
  std::optional<platform::WritableFile> file;
  std::optional<Error> local_error;
  std::int64_t received = 0;
  support::HttpSink sink;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    status = head.status;
    if (status != 200) return false;
    if (max_size >= 0 && head.content_length.value_or(0) > max_size) {
      local_error = Error{OversizeText(max_size)};
      return false;
    }
    auto opened =
        platform::WritableFile::Open(dir / name, platform::WritableFile::Mode::kTruncate, 0666);
    if (!opened) {
      local_error = opened.error();
      return false;
    }
    file.emplace(std::move(*opened));
    return true;
  };
  sink.on_data = [&](std::string_view data) {
    if (!file) return false;
    received += static_cast<std::int64_t>(data.size());
    if (max_size >= 0 && received > max_size) {
      local_error = Error{OversizeText(max_size)};
      return false;
    }
    if (auto w = file->Write(data); !w) {
      local_error = w.error();
      return false;
    }
    return true;
  };
  auto head = client.Stream({.method = "GET", .url = request_url, .headers = {}, .body = {}}, sink);
  if (status != 0 && status != 200) {
    return Fail("Down load file fail,return code:" + std::to_string(status));
  }
  if (local_error) return Fail(*local_error);
  if (!head) return Fail(head.error());
  if (file) {
    if (auto synced = file->Sync(); !synced) return Fail(synced.error());
    if (auto closed = file->Close(); !closed) return Fail(closed.error());
  }
  return {};
}

}  // namespace

int ProgressPercent(std::int64_t written, std::int64_t total) {
  if (total <= 0) return 0;
  return static_cast<int>(static_cast<double>(written) / static_cast<double>(total) * 100);
}

void ProgressWriter::Write(std::string_view bytes) {
  Written += static_cast<std::int64_t>(bytes.size());
  const std::int64_t percent = Total > 0 ? Written * 100 / Total : 0;
  const auto t = now();
  if (t - LastSent > std::chrono::milliseconds(500) || percent == 100) {
    LastSent = t;
    if (ProcessFunc) ProcessFunc(Written, Total);
  }
}

void Kavupdate::DownLoadProcess(const VersionInfo& info,
                                const std::function<void(std::int64_t, std::int64_t)>& on_progress,
                                const std::function<void(const std::string&)>& on_error,
                                std::stop_token stop) {
  // Two downloads of one version would both move their file onto the same
  // TempFile; only one runs at a time.
  if (downloading_.exchange(true)) {
    on_error(std::string(kDownloadBusy));
    return;
  }
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{downloading_};

  if (auto ok = CheckDir(info.TempFile.parent_path()); !ok) {
    on_error("检查目标目录失败" + ok.error().message);
    return;
  }

  const fs::path temp_dir = [&] {
    if (!options_.temp_dir.empty()) return options_.temp_dir;
    std::error_code ec;
    auto dir = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : dir;
  }();
  std::optional<platform::WritableFile> file;
  fs::path temp_path;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temp_path = temp_dir / ("download-" + RandomNumber());
    auto opened =
        platform::WritableFile::Open(temp_path, platform::WritableFile::Mode::kCreateNew, 0600);
    if (opened) {
      file.emplace(std::move(*opened));
    } else if (std::error_code ec; !fs::exists(temp_path, ec)) {
      break;  // not a name clash: another try would fail the same way
    }
  }
  if (!file) {
    on_error("创建临时文件失败");
    return;
  }
  Print("临时文件:" + platform::Utf8FromPath(temp_path));
  struct RemoveTemp {
    std::optional<platform::WritableFile>& file;
    const fs::path& path;
    ~RemoveTemp() {
      file.reset();
      std::error_code ec;
      fs::remove(path, ec);
    }
  } remove_temp{file, temp_path};

  const std::string request_url = RequestURL(info.Url);
  if (!support::CheckRequestURL(request_url)) {
    on_error("创建请求失败");
    return;
  }

  int status = 0;
  std::optional<Error> write_error;
  bool oversize = false;
  ProgressWriter writer;
  writer.now = options_.now;
  writer.ProcessFunc = on_progress;
  support::HttpSink sink;
  sink.stop = stop;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    status = head.status;
    if (status != 200 && status != 206) return false;
    const std::int64_t total = head.content_length.value_or(0) > 0 ? *head.content_length : 0;
    if (info.Size >= 0 && total > info.Size) {
      oversize = true;
      return false;
    }
    on_progress(0, total);
    writer.Total = total;
    writer.LastSent = options_.now();
    return true;
  };
  sink.on_data = [&](std::string_view data) {
    // The download stops at the signed size: a server sending more is refused,
    // never cut to size and accepted.
    if (info.Size >= 0 && writer.Written + static_cast<std::int64_t>(data.size()) > info.Size) {
      oversize = true;
      return false;
    }
    if (auto w = file->Write(data); !w) {
      write_error = w.error();
      return false;
    }
    writer.Write(data);
    return true;
  };
  auto head = download_client_->Stream(
      {.method = "GET", .url = request_url, .headers = {}, .body = {}}, sink);
  if (status != 0 && status != 200 && status != 206) {
    on_error("服务器返回错误: " + StatusLine(status));
    return;
  }
  if (oversize) {
    on_error(OversizeText(info.Size));
    return;
  }
  if (write_error) {
    on_error("复制文件内容失败" + write_error->message);
    return;
  }
  if (!head) {
    if (status == 0) {
      Print("下载文件失败:" + head.error().message);
      on_error("下载文件失败");
    } else {
      on_error("复制文件内容失败" + head.error().message);
    }
    return;
  }
  if (auto synced = file->Sync(); !synced) {
    on_error("复制文件内容失败" + synced.error().message);
    return;
  }
  if (auto closed = file->Close(); !closed) {
    on_error("复制文件内容失败" + closed.error().message);
    return;
  }
  // The verified package is published by a rename in its own folder; a crash
  // before that leaves only a .part file that no one takes for a package.
  const fs::path part = PartFile(info.TempFile);
  if (auto moved = support::CutFile(temp_path, part); !moved) {
    std::error_code ec;
    fs::remove(part, ec);
    on_error("移动文件失败" + moved.error().message);
    return;
  }
  if (auto checked = internal::VerifyPart(info); !checked) {
    on_error("文件校验失败:" + checked.error().message);
    return;
  }
  if (auto published = internal::PublishPart(info); !published) {
    on_error("移动文件失败" + published.error().message);
    return;
  }
}

Result<void> Kavupdate::checkPackage(const VersionInfo* info) {
  if (info == nullptr) return Fail("无效的版本信息");
  // The record is checked again here, right before its package is used: this is
  // the check every install and hand-off goes through.
  if (auto signed_ok = VerifySignature(*info); !signed_ok) return Fail(signed_ok.error());
  errno = 0;
  std::ifstream file(info->TempFile, std::ios::binary);
  if (!file) {
    const Error err = platform::ErrnoError(errno != 0 ? errno : ENOENT, "open", info->TempFile);
    Print("Error opening file:" + err.message + "," + platform::Utf8FromPath(info->TempFile));
    return Fail(err);
  }
  PackageDigest digest;
  std::int64_t size = 0;
  std::vector<char> buffer(64 * 1024);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(file.gcount());
    if (file.bad()) {
      const Error err = platform::ErrnoError(errno != 0 ? errno : EIO, "read", info->TempFile);
      Print("Error reading file:" + err.message);
      return Fail(err);
    }
    if (n > 0) {
      size += static_cast<std::int64_t>(n);
      if (auto ok = digest.Update({buffer.data(), n}); !ok) return Fail(ok.error());
    }
  }
  auto hex = digest.Finish();
  if (!hex) return Fail(hex.error());
  if (size != info->Size) {
    return Fail("下载文件大小校验失败,请重新下载文件,版本内:" + std::to_string(info->Size) +
                ",实际:" + std::to_string(size));
  }
  if (hex->sha256 != info->Sha256Hash) {
    return Fail("下载文件sha256校验失败,请重新下载文件,版本内:" + info->Sha256Hash +
                ",实际:" + hex->sha256);
  }
  if (hex->md5 != info->Md5Hash) {
    return Fail("下载文件md5校验失败,请重新下载文件,版本内:" + info->Md5Hash + ",实际:" + hex->md5);
  }
  if (hex->sha1 != info->ShaHash) {
    return Fail("下载文件sha1校验失败,请重新下载文件,版本内:" + info->ShaHash +
                ",实际:" + hex->sha1);
  }
  return {};
}

Result<void> Kavupdate::DownloadFile(const VersionInfo& info) {
  const fs::path dir = info.TempFile.parent_path();
  const fs::path part = PartFile(info.TempFile);
  // A package that fails verification may have been damaged on the way; it is
  // deleted and fetched once more before the self-update gives up.
  Result<void> verified;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) Print("升级包校验失败,重新下载: " + verified.error().message);
    Print("download file " + info.Url);
    if (auto ok = CheckDir(dir); !ok) {
      return Fail("下载文件失败,无法创建升级包临时目录:" + ok.error().message);
    }
    if (auto ok = DownFileWith(*downfile_client_, info.Url, dir,
                               platform::Utf8FromPath(part.filename()), info.Size);
        !ok) {
      std::error_code ec;
      fs::remove(part, ec);
      return Fail("下载文件失败:" + ok.error().message);
    }
    verified = internal::VerifyPart(info);
    if (verified) break;
  }
  if (!verified) return Fail("下载文件校验失败:" + verified.error().message);
  if (auto ok = internal::PublishPart(info); !ok) return Fail("下载文件失败:" + ok.error().message);
  return {};
}

namespace internal {

Result<void> VerifyPart(const VersionInfo& info) {
  VersionInfo part = info;
  part.TempFile = PartFile(info.TempFile);
  auto checked = Kavupdate::checkPackage(&part);
  if (!checked) {
    std::error_code ec;
    fs::remove(part.TempFile, ec);
  }
  return checked;
}

Result<void> PublishPart(const VersionInfo& info) {
  const fs::path part = PartFile(info.TempFile);
  if (auto renamed = platform::RenameReplacing(part, info.TempFile); !renamed) {
    std::error_code ec;
    fs::remove(part, ec);
    return Fail(renamed.error());
  }
  // The package is in place; if the rename is lost to a power cut, the next use
  // finds no package, or one that fails verification, and downloads it again.
  if (auto synced = platform::SyncDirectory(info.TempFile.parent_path()); !synced) {
    Print("同步升级包目录失败: " + synced.error().message);
  }
  return {};
}

}  // namespace internal

Result<void> DownFile(const std::string& url, const fs::path& dir, const std::string& name,
                      std::chrono::seconds stall_timeout) {
  support::HttpClientOptions options;
  options.low_speed_bytes = 1;
  options.low_speed_time = stall_timeout;
  options.https_only = internal::HttpsOnlyBuild();
  support::HttpClient client(options);
  return DownFileWith(client, url, dir, name);
}

}  // namespace quorvel::update
