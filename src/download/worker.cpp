#include "download/worker.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "download/resume.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/archive.h"
#include "support/disk_space.h"
#include "support/http_client.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;
using logging::ErrorField;
using logging::Field;

constexpr std::string_view kUserAgent = "quorvels/1.0";

/// libcurl's wording for a reply whose body ended (the peer closed the
/// connection cleanly) before the declared length had arrived.
bool EndedEarly(const Error& e) {
  return e.message.find("transfer closed with") != std::string::npos ||
         e.message.find("end of response with") != std::string::npos;
}

/// Closes a part kept for the next attempt, synced so that it is what the
/// validator beside it describes even after a power cut.
void KeepPartial(logging::Logger& logger, std::optional<platform::WritableFile>& file,
                 const fs::path& path) {
  if (!file || !file->is_open()) return;
  auto r = SyncValidator(path);
  if (r) r = file->Sync();
  if (r) r = file->Close();
  if (r) r = platform::SyncDirectory(path.parent_path());
  if (!r) {
    logger.Warn("保留未完成的下载失败", {ErrorField(r.error()), Field("tmpFile", path)});
    // Best effort: the part is given up, and the failure is logged just above.
    (void)file->Close();
    (void)DiscardPartial(path);
    return;
  }
  logger.Info("保留未完成的下载，下次继续", {Field("tmpFile", path)});
}

void RemoveTempFile(logging::Logger& logger, std::optional<platform::WritableFile>& file,
                    const fs::path& path, bool created) {
  if (!created) return;
  if (file && file->is_open()) {
    if (auto r = file->Close(); !r) logger.Warn("关闭ZIP文件句柄失败", {ErrorField(r.error())});
  }
  // Scanners and indexers briefly hold freshly closed files open on Windows:
  // the removal waits for them as a rename does.
  if (auto r = platform::RemoveFile(path); !r) {
    logger.Error("删除临时文件失败", {ErrorField(r.error()), Field("tmpFile", path)});
  }
}

/// The temporary download file: closed and deleted with its validator when
/// the attempt ends, unless the attempt kept it to be resumed.
class TempFile {
 public:
  TempFile(logging::Logger& logger, fs::path path) : logger_(logger), path_(std::move(path)) {}
  ~TempFile() {
    if (keep_) {
      KeepPartial(logger_, file_, path_);
    } else {
      Remove();
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Adopt(platform::WritableFile file) {
    file_ = std::move(file);
    created_ = true;
  }
  platform::WritableFile& file() { return *file_; }
  /// The server named this version and serves ranges: a part can be resumed.
  void MarkResumable() { resumable_ = true; }
  void MarkUnresumable() { resumable_ = false; }
  /// Keeps the part received so far (and its validator) if it can be resumed.
  void KeepIfResumable() { keep_ = resumable_ && created_; }
  /// The kept part at the path is this attempt's to continue or to remove.
  void Claim() {
    created_ = true;
    resumable_ = true;
  }
  /// Deletes the validator now; the part can no longer be kept.
  void ForgetValidator() {
    keep_ = false;
    resumable_ = false;
    if (!validator_gone_) (void)DiscardValidator(path_);
    validator_gone_ = true;
  }
  /// Closes and deletes the file and its validator now; true if there was a file.
  bool Remove() {
    keep_ = false;
    if (!validator_gone_) (void)DiscardValidator(path_);
    if (!created_) return false;
    RemoveTempFile(logger_, file_, path_, created_);
    created_ = false;
    return true;
  }
  [[nodiscard]] bool is_open() const { return file_.has_value(); }

 private:
  logging::Logger& logger_;
  fs::path path_;
  std::optional<platform::WritableFile> file_;
  bool created_ = false;
  bool resumable_ = false;
  bool keep_ = false;
  bool validator_gone_ = false;
};

}  // namespace

Worker::Worker(support::HttpClient& client, logging::Logger& logger, WorkerOptions options)
    : client_(client),
      logger_(logger),
      options_(std::move(options)),
      claims_(options_.disk_reserve, options_.free_space) {}

void Worker::EnterPhase(ProgressRecord& progress, const std::string& url, Phase phase) const {
  progress.SetPhase(phase);
  if (options_.phase_observer) options_.phase_observer(url, phase);
}

Result<void> Worker::Attempt(const Task& task, const std::stop_token& stop, bool& interrupted,
                             ProgressRecord& progress) const {
  const fs::path dir = platform::PathFromUtf8(task.SavePath);
  // New folders are synced into their parents here, the unpacked files and
  // their folders by the extraction: "下载完成" is recorded only once all of it
  // would survive a power cut.
  if (auto r = platform::CreateDirectoriesDurably(dir); !r) {
    return Fail(Error::Wrap("创建目录失败", r.error()));
  }

  const std::string tag = "[" + task.URL + "]";
  if (auto r = support::CheckRequestURL(task.URL); !r) {
    return Fail(Error("创建请求失败: " + r.error().message + tag));
  }
  support::HttpRequest request;
  request.method = "GET";
  request.url = task.URL;
  request.headers = {{"User-Agent", std::string(kUserAgent)},
                     {"Accept", "*/*"},
                     {"Connection", "keep-alive"}};

  // A part an older release left under the old name is never resumed; it goes
  // before an attempt (the first after an upgrade is at start, for every task
  // not finished), so a finished task leaves neither name behind.
  if (auto r = DiscardLegacyPartial(task); !r) {
    logger_.Warn("删除临时文件失败", {ErrorField(r.error()), Field("tmpFile", LegacyTempPath(task))});
  }
  // A part kept by an earlier attempt is continued where it ended.
  const fs::path tmp = PackageTempPath(task);
  const std::optional<Partial> partial = LoadPartial(tmp);
  if (partial) std::ranges::copy(RangeHeaders(*partial), std::back_inserter(request.headers));
  TempFile temp(logger_, tmp);
  if (partial) temp.Claim();
  std::optional<support::HttpResponseHead> head;
  std::optional<Error> local_failure;  // ours, not the transfer's
  std::int64_t count = 0;
  // The whole package's length: declared by a 200 (unless it was compressed,
  // when the decoded byte count cannot be compared with it) or by a fitting 206.
  std::int64_t declared = -1;
  // The body's room on the volume: what the head announced, grown as more
  // arrives (a body without a length, or a decoded one, announces nothing).
  std::optional<DiskClaims::Claim> room;

  support::HttpSink sink;
  sink.stop = stop;
  sink.on_head = [&](const support::HttpResponseHead& h) {
    head = h;
    auto mode = platform::WritableFile::Mode::kTruncate;
    std::uint64_t needed = 0;  // bytes still to arrive, when known
    if (partial && h.status == 206) {
      const auto total = FittingTotal(h, *partial);
      if (!total) return false;
      mode = platform::WritableFile::Mode::kAppend;
      count = partial->size;
      declared = *total;
      if (*total > partial->size) needed = static_cast<std::uint64_t>(*total - partial->size);
    } else if (h.status == 200) {
      temp.MarkUnresumable();
      if (h.content_length && !h.Header("Content-Encoding")) declared = *h.content_length;
      if (h.content_length && *h.content_length > 0) needed = static_cast<std::uint64_t>(*h.content_length);
    } else {
      return false;
    }
    // Checked before anything is written, so a refusal leaves no new file; a
    // kept part stays for the attempt after the disk has room again.
    auto claimed = claims_.Take(dir, needed);
    if (!claimed) {
      if (mode == platform::WritableFile::Mode::kAppend) temp.KeepIfResumable();
      local_failure = claimed.error();
      return false;
    }
    room = std::move(*claimed);
    // A 200 starts the file over. The old part's validator goes before the
    // part is cut and the new one comes after, so a crash at any point never
    // leaves a validator beside bytes of another version of the package.
    if (h.status == 200 && !DiscardValidator(tmp)) {
      local_failure = Error("创建临时文件失败: 无法删除旧的续传记录");
      return false;
    }
    if (mode == platform::WritableFile::Mode::kAppend) temp.MarkResumable();
    auto file = platform::WritableFile::Open(tmp, mode, 0666);
    if (!file) {
      local_failure = Error::Wrap("创建临时文件失败", file.error());
      return false;
    }
    temp.Adopt(std::move(*file));
    if (h.status == 200) {
      // Named before the first byte lands, so that a crash leaves a part
      // that can be resumed or none at all.
      if (const auto validator = ResumableFrom(h)) {
        if (SaveValidator(tmp, *validator)) {
          temp.MarkResumable();
        } else {
          (void)DiscardValidator(tmp);
        }
      }
    }
    progress.Begin(count, declared > 0 ? declared : 0);
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    if (piece.size() > room->remaining()) {
      // Room in steps that grow with the body: a small package never asks for
      // much, a large one is checked every few megabytes.
      constexpr std::uint64_t kMinStep = 64 * 1024;
      constexpr std::uint64_t kMaxStep = 16 * 1024 * 1024;
      const std::uint64_t step = std::clamp(static_cast<std::uint64_t>(count), kMinStep, kMaxStep);
      if (auto r = room->Grow(std::max<std::uint64_t>(step, piece.size())); !r) {
        local_failure = r.error();
        return false;
      }
    }
    if (auto r = temp.file().Write(piece); !r) {
      temp.MarkUnresumable();  // how much of the piece landed is unknown
      local_failure = Error::Wrap("保存文件失败", r.error());
      return false;
    }
    room->Used(piece.size());
    count += static_cast<std::int64_t>(piece.size());
    progress.Add(static_cast<std::int64_t>(piece.size()));
    return true;
  };

  auto streamed = client_.Stream(request, sink);
  if (local_failure) return Fail(*local_failure);
  if (head && head->status != 200 && head->status != 206) {
    return Fail(Error("下载文件失败: 状态码：" + std::to_string(head->status) + tag));
  }
  if (head && head->status == 206 && !temp.is_open()) {
    return Fail(Error("下载文件失败: 续传范围不符: " +
                      head->Header("Content-Range").value_or("") + tag));
  }
  // From here a failure of the transfer leaves a part worth keeping when the
  // server allows resuming it.
  if (!streamed && stop.stop_requested()) {
    interrupted = true;
    temp.KeepIfResumable();
    return Fail(streamed.error());
  }
  if (!streamed) {
    temp.KeepIfResumable();
    if (!head) return Fail(Error("下载文件失败: " + streamed.error().message + tag));
    if (streamed.error().message == support::kHttpStalled) {
      return Fail(Error(StallMessage(options_.stall_timeout)));
    }
    // A body that simply ended before its declared length is reported by the
    // length check below; any other receive error is a failed save.
    if (!(declared > 0 && EndedEarly(streamed.error()))) {
      return Fail(Error::Wrap("保存文件失败", streamed.error()));
    }
  }
  EnterPhase(progress, task.URL, Phase::kVerify);
  if (!temp.is_open()) {
    // An empty 200 reply: no body byte arrived, so no file exists yet.
    auto file = platform::WritableFile::Open(tmp, platform::WritableFile::Mode::kTruncate, 0666);
    if (!file) return Fail(Error::Wrap("创建临时文件失败", file.error()));
    temp.Adopt(std::move(*file));
  }
  if (declared > 0 && count != declared) {
    if (count < declared) temp.KeepIfResumable();  // synced and closed on the way out
    return Fail(Error("文件大小不匹配: 期望 " + std::to_string(declared) + ", 实际 " +
                      std::to_string(count)));
  }
  // Not synced: the package is read back at once from memory and deleted once
  // unpacked; what must survive a power cut is the unpacked files, synced below.
  if (auto r = temp.file().Close(); !r) return Fail(Error::Wrap("保存文件失败", r.error()));
  if (auto r = support::ValidateZip(tmp); !r) return Fail(Error::Wrap("无效的ZIP文件", r.error()));
  // A package put together from a kept part and the rest could hold bytes that
  // never reached the disk before a power cut, or of another version: every
  // entry's checksum is checked before any file reaches the customer folder.
  if (partial && head && head->status == 206) {
    if (auto r = support::VerifyZipData(tmp); !r) {
      return Fail(Error::Wrap("无效的ZIP文件", r.error()));
    }
  }
  // The declared sizes bound what extraction writes, so an archive claiming
  // more than the volume can take is refused before its first file.
  auto unpacked = support::ZipDeclaredSize(tmp);
  if (!unpacked) return Fail(Error::Wrap("无效的ZIP文件", unpacked.error()));
  room.reset();
  auto unpack_room = claims_.Take(dir, *unpacked);
  if (!unpack_room) return Fail(unpack_room.error());
  // The whole package is here: its validator goes now, so that an entry named
  // like it is not deleted with the package after unpacking.
  temp.ForgetValidator();
  EnterPhase(progress, task.URL, Phase::kUnpack);
  if (auto r = support::ExtractZip(tmp, dir, support::OutsidePolicy::kSkip,
                                   support::Durability::kSyncedButDestination);
      !r) {
    return Fail(Error::Wrap("解压文件失败", r.error()));
  }
  // The package goes before the task is recorded finished, and one sync of the
  // customer folder makes both its removal and the unpacked entries durable:
  // a power cut can bring back neither the package nor a half-unpacked folder.
  temp.Remove();
  if (auto r = platform::SyncDirectory(dir); !r) {
    return Fail(Error::Wrap("解压文件失败", r.error()));
  }
  logger_.Info("下载任务完成", {Field("url", task.URL)});
  return {};
}

}  // namespace quorvel::download
