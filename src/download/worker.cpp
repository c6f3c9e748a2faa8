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

/// What the attempt holds at the temporary path, in the order an attempt
/// moves through it; a step back only from kResumable to kOurs.
enum class PartState {
  kNone,       ///< nothing of ours (a stale validator there still goes)
  kOurs,       ///< our file, deleted with its validator at the end
  kResumable,  ///< our file, named by a validator: it can be kept for resuming
  kKept,       ///< closed, synced and left for the next attempt at the end
  kWhole,      ///< the whole package, its validator gone: deleted at the end
  kGone,       ///< deleted: nothing of ours is left to touch
};

/// The temporary download file: closed and deleted with its validator when
/// the attempt ends, unless the attempt kept it to be resumed.
class TempFile {
 public:
  TempFile(logging::Logger& logger, fs::path path) : logger_(logger), path_(std::move(path)) {}
  ~TempFile() {
    if (state_ == PartState::kKept) {
      KeepPartial(logger_, file_, path_);
    } else {
      Remove();
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  /// `file` is open on the path; a part claimed before stays as resumable as it was.
  void Adopt(platform::WritableFile file) {
    file_ = std::move(file);
    if (state_ == PartState::kNone) state_ = PartState::kOurs;
  }
  platform::WritableFile& file() { return *file_; }
  /// The server named this version and serves ranges: a part can be resumed.
  void MarkResumable() { state_ = PartState::kResumable; }
  void MarkUnresumable() {
    if (state_ == PartState::kResumable) state_ = PartState::kOurs;
  }
  /// Keeps the part received so far (and its validator) if it can be resumed.
  void KeepIfResumable() {
    if (state_ == PartState::kResumable) state_ = PartState::kKept;
  }
  /// The kept part at the path is this attempt's to continue or to remove.
  void Claim() { state_ = PartState::kResumable; }
  /// Deletes the validator now; the part can no longer be kept.
  void ForgetValidator() {
    (void)DiscardValidator(path_);
    state_ = PartState::kWhole;
  }
  /// Closes and deletes the file and its validator now (a validator already
  /// forgotten is not looked for again: an unpacked entry may bear its name).
  void Remove() {
    if (state_ == PartState::kGone) return;
    if (state_ != PartState::kWhole) (void)DiscardValidator(path_);
    if (state_ != PartState::kNone) RemoveTempFile(logger_, file_, path_, true);
    state_ = PartState::kGone;
  }
  [[nodiscard]] bool is_open() const { return file_.has_value(); }

 private:
  logging::Logger& logger_;
  fs::path path_;
  std::optional<platform::WritableFile> file_;
  PartState state_ = PartState::kNone;
};

/// Shows `phase` in the task's progress, then tells the observer.
void EnterPhase(const WorkerOptions& options, ProgressRecord& progress, const std::string& url,
                Phase phase) {
  progress.SetPhase(phase);
  if (options.phase_observer) options.phase_observer(url, phase);
}

/// One package on its way from the server into the customer folder. The members
/// are what the reply's callbacks and the checks after it share; each step
/// returns an outcome when it ends the attempt early.
class PackageAttempt {
 public:
  PackageAttempt(support::HttpClient& client, logging::Logger& logger, const WorkerOptions& options,
                 DiskClaims& claims, const Task& task, const std::stop_token& stop,
                 ProgressRecord& progress)
      : client_(client),
        logger_(logger),
        options_(options),
        claims_(claims),
        task_(task),
        stop_(stop),
        progress_(progress),
        dir_(platform::PathFromUtf8(task.SavePath)),
        tag_("[" + task.URL + "]"),
        tmp_(PackageTempPath(task)) {}

  AttemptOutcome Run() {
    if (auto ended = Prepare()) return *ended;
    if (auto ended = Receive()) return *ended;
    if (auto ended = Verify()) return *ended;
    return Unpack();
  }

 private:
  static AttemptOutcome Failed(Error error) { return AttemptOutcome::Failed(std::move(error)); }

  /// The customer folder, the request, and the part an earlier attempt kept.
  std::optional<AttemptOutcome> Prepare() {
    // New folders are synced into their parents here, the unpacked files and
    // their folders by the extraction: "下载完成" is recorded only once all of it
    // would survive a power cut.
    if (auto r = platform::CreateDirectoriesDurably(dir_); !r) {
      return Failed(Error::Wrap("创建目录失败", r.error()));
    }
    if (auto r = support::CheckRequestURL(task_.URL); !r) {
      return Failed(Error("创建请求失败: " + r.error().message + tag_));
    }
    request_.method = "GET";
    request_.url = task_.URL;
    request_.headers = {
        {"User-Agent", std::string(kUserAgent)}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};

    // A part an older release left under the old name is never resumed; it goes
    // before an attempt (the first after an upgrade is at start, for every task
    // not finished), so a finished task leaves neither name behind.
    if (auto r = DiscardLegacyPartial(task_); !r) {
      logger_.Warn("删除临时文件失败",
                   {ErrorField(r.error()), Field("tmpFile", LegacyTempPath(task_))});
    }
    // A part kept by an earlier attempt is continued where it ended.
    partial_ = LoadPartial(tmp_);
    if (partial_) std::ranges::copy(RangeHeaders(*partial_), std::back_inserter(request_.headers));
    temp_.emplace(logger_, tmp_);
    if (partial_) temp_->Claim();
    return std::nullopt;
  }

  /// The reply's head: decides between a fresh file and the kept part's rest,
  /// claims the room, opens the file. False ends the transfer.
  bool OnHead(const support::HttpResponseHead& h) {
    head_ = h;
    auto mode = platform::WritableFile::Mode::kTruncate;
    std::uint64_t needed = 0;  // bytes still to arrive, when known
    if (partial_ && h.status == 206) {
      const auto total = FittingTotal(h, *partial_);
      if (!total) return false;
      mode = platform::WritableFile::Mode::kAppend;
      count_ = partial_->size;
      declared_ = *total;
      if (*total > partial_->size) needed = static_cast<std::uint64_t>(*total - partial_->size);
    } else if (h.status == 200) {
      temp_->MarkUnresumable();
      if (h.content_length && !h.Header("Content-Encoding")) declared_ = *h.content_length;
      if (h.content_length && *h.content_length > 0) {
        needed = static_cast<std::uint64_t>(*h.content_length);
      }
    } else {
      return false;
    }
    // Checked before anything is written, so a refusal leaves no new file; a
    // kept part stays for the attempt after the disk has room again.
    auto claimed = claims_.Take(dir_, needed);
    if (!claimed) {
      if (mode == platform::WritableFile::Mode::kAppend) temp_->KeepIfResumable();
      local_failure_ = claimed.error();
      return false;
    }
    room_ = std::move(*claimed);
    // A 200 starts the file over. The old part's validator goes before the
    // part is cut and the new one comes after, so a crash at any point never
    // leaves a validator beside bytes of another version of the package.
    if (h.status == 200 && !DiscardValidator(tmp_)) {
      local_failure_ = Error("创建临时文件失败: 无法删除旧的续传记录");
      return false;
    }
    if (mode == platform::WritableFile::Mode::kAppend) temp_->MarkResumable();
    auto file = platform::WritableFile::Open(tmp_, mode, 0666);
    if (!file) {
      local_failure_ = Error::Wrap("创建临时文件失败", file.error());
      return false;
    }
    temp_->Adopt(std::move(*file));
    if (h.status == 200) {
      // Named before the first byte lands, so that a crash leaves a part
      // that can be resumed or none at all.
      if (const auto validator = ResumableFrom(h)) {
        if (SaveValidator(tmp_, *validator)) {
          temp_->MarkResumable();
        } else {
          (void)DiscardValidator(tmp_);
        }
      }
    }
    progress_.Begin(count_, declared_ > 0 ? declared_ : 0);
    return true;
  }

  /// One piece of the body, written behind a claim of room. False ends the transfer.
  bool OnData(std::string_view piece) {
    if (piece.size() > room_->remaining()) {
      // Room in steps that grow with the body: a small package never asks for
      // much, a large one is checked every few megabytes.
      constexpr std::uint64_t kMinStep = 64 * 1024;
      constexpr std::uint64_t kMaxStep = 16 * 1024 * 1024;
      const std::uint64_t step = std::clamp(static_cast<std::uint64_t>(count_), kMinStep, kMaxStep);
      if (auto r = room_->Grow(std::max<std::uint64_t>(step, piece.size())); !r) {
        local_failure_ = r.error();
        return false;
      }
    }
    if (auto r = temp_->file().Write(piece); !r) {
      temp_->MarkUnresumable();  // how much of the piece landed is unknown
      local_failure_ = Error::Wrap("保存文件失败", r.error());
      return false;
    }
    room_->Used(piece.size());
    count_ += static_cast<std::int64_t>(piece.size());
    progress_.Add(static_cast<std::int64_t>(piece.size()));
    return true;
  }

  /// The transfer, and what its end means for the part received.
  std::optional<AttemptOutcome> Receive() {
    support::HttpSink sink;
    sink.stop = stop_;
    sink.on_head = [this](const support::HttpResponseHead& h) { return OnHead(h); };
    sink.on_data = [this](std::string_view piece) { return OnData(piece); };
    auto streamed = client_.Stream(request_, sink);
    if (local_failure_) return Failed(*local_failure_);
    if (head_ && head_->status != 200 && head_->status != 206) {
      return Failed(Error("下载文件失败: 状态码：" + std::to_string(head_->status) + tag_));
    }
    if (head_ && head_->status == 206 && !temp_->is_open()) {
      return Failed(Error(
          "下载文件失败: 续传范围不符: " + head_->Header("Content-Range").value_or("") + tag_));
    }
    // From here a failure of the transfer leaves a part worth keeping when the
    // server allows resuming it.
    if (!streamed && stop_.stop_requested()) {
      temp_->KeepIfResumable();
      return AttemptOutcome::Interrupted();
    }
    if (!streamed) {
      temp_->KeepIfResumable();
      if (!head_) return Failed(Error("下载文件失败: " + streamed.error().message + tag_));
      if (streamed.error().message == support::kHttpStalled) {
        return Failed(Error(StallMessage(options_.stall_timeout)));
      }
      // A body that simply ended before its declared length is reported by the
      // length check below; any other receive error is a failed save.
      if (!(declared_ > 0 && EndedEarly(streamed.error()))) {
        return Failed(Error::Wrap("保存文件失败", streamed.error()));
      }
    }
    return std::nullopt;
  }

  /// The package's length and archive, checked before anything is unpacked.
  std::optional<AttemptOutcome> Verify() {
    EnterPhase(options_, progress_, task_.URL, Phase::kVerify);
    if (!temp_->is_open()) {
      // An empty 200 reply: no body byte arrived, so no file exists yet.
      auto file = platform::WritableFile::Open(tmp_, platform::WritableFile::Mode::kTruncate, 0666);
      if (!file) return Failed(Error::Wrap("创建临时文件失败", file.error()));
      temp_->Adopt(std::move(*file));
    }
    if (declared_ > 0 && count_ != declared_) {
      if (count_ < declared_) temp_->KeepIfResumable();  // synced and closed on the way out
      return Failed(Error("文件大小不匹配: 期望 " + std::to_string(declared_) + ", 实际 " +
                          std::to_string(count_)));
    }
    // Not synced: the package is read back at once from memory and deleted once
    // unpacked; what must survive a power cut is the unpacked files, synced below.
    if (auto r = temp_->file().Close(); !r) return Failed(Error::Wrap("保存文件失败", r.error()));
    if (auto r = support::ValidateZip(tmp_); !r) {
      return Failed(Error::Wrap("无效的ZIP文件", r.error()));
    }
    // A package put together from a kept part and the rest could hold bytes that
    // never reached the disk before a power cut, or of another version: every
    // entry's checksum is checked before any file reaches the customer folder.
    if (partial_ && head_ && head_->status == 206) {
      if (auto r = support::VerifyZipData(tmp_); !r) {
        return Failed(Error::Wrap("无效的ZIP文件", r.error()));
      }
    }
    return std::nullopt;
  }

  /// The package into the customer folder, made durable, and the package gone.
  AttemptOutcome Unpack() {
    // The declared sizes bound what extraction writes, so an archive claiming
    // more than the volume can take is refused before its first file.
    auto unpacked = support::ZipDeclaredSize(tmp_);
    if (!unpacked) return Failed(Error::Wrap("无效的ZIP文件", unpacked.error()));
    room_.reset();
    auto unpack_room = claims_.Take(dir_, *unpacked);
    if (!unpack_room) return Failed(unpack_room.error());
    // The whole package is here: its validator goes now, so that an entry named
    // like it is not deleted with the package after unpacking.
    temp_->ForgetValidator();
    EnterPhase(options_, progress_, task_.URL, Phase::kUnpack);
    if (auto r = support::ExtractZip(tmp_, dir_, support::OutsidePolicy::kSkip,
                                     support::Durability::kSyncedButDestination);
        !r) {
      return Failed(Error::Wrap("解压文件失败", r.error()));
    }
    // The package goes before the task is recorded finished, and one sync of the
    // customer folder makes both its removal and the unpacked entries durable:
    // a power cut can bring back neither the package nor a half-unpacked folder.
    temp_->Remove();
    if (auto r = platform::SyncDirectory(dir_); !r) {
      return Failed(Error::Wrap("解压文件失败", r.error()));
    }
    logger_.Info("下载任务完成", {Field("url", task_.URL)});
    return AttemptOutcome::Done();
  }

  support::HttpClient& client_;
  logging::Logger& logger_;
  const WorkerOptions& options_;
  DiskClaims& claims_;
  const Task& task_;
  const std::stop_token& stop_;
  ProgressRecord& progress_;
  const fs::path dir_;
  const std::string tag_;  // "[<url>]", closing the texts that name the address
  const fs::path tmp_;
  support::HttpRequest request_;
  std::optional<Partial> partial_;
  /// Made once the request is ready; deletes or keeps the part when the attempt ends.
  std::optional<TempFile> temp_;
  std::optional<support::HttpResponseHead> head_;
  std::optional<Error> local_failure_;  // ours, not the transfer's
  std::int64_t count_ = 0;
  // The whole package's length: declared by a 200 (unless it was compressed,
  // when the decoded byte count cannot be compared with it) or by a fitting 206.
  std::int64_t declared_ = -1;
  // The body's room on the volume: what the head announced, grown as more
  // arrives (a body without a length, or a decoded one, announces nothing).
  // Released before the part is kept or deleted.
  std::optional<DiskClaims::Claim> room_;
};

}  // namespace

Worker::Worker(support::HttpClient& client, logging::Logger& logger, WorkerOptions options)
    : client_(client),
      logger_(logger),
      options_(std::move(options)),
      claims_(options_.disk_reserve, options_.free_space) {}

AttemptOutcome Worker::Attempt(const Task& task, const std::stop_token& stop,
                               ProgressRecord& progress) {
  EnterPhase(options_, progress, task.URL, Phase::kDownload);
  PackageAttempt attempt(client_, logger_, options_, claims_, task, stop, progress);
  return attempt.Run();
}

}  // namespace quorvel::download
