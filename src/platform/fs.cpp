// What the file helpers build on the platform's own primitives, the same on
// every platform.
#include "platform/fs.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/fs_pages.h"
#include "platform/mutex.h"
#include "platform/system_error.h"

namespace quorvel::platform {
namespace {

Mutex reporter_mu;
AfterRenameReporter& Reporter() REQUIRES(reporter_mu) {
  static auto* reporter = new AfterRenameReporter();  // outlives every caller
  return *reporter;
}

std::atomic<DirectorySyncFunction> directory_sync{nullptr};

void ReportAfterRename(const Error& error) {
  AfterRenameReporter reporter;
  {
    MutexLock lock(reporter_mu);
    reporter = Reporter();
  }
  if (reporter) reporter(error);
}

}  // namespace

void SetAfterRenameReporter(AfterRenameReporter reporter) {
  MutexLock lock(reporter_mu);
  Reporter() = std::move(reporter);
}

void SetDirectorySyncForTesting(DirectorySyncFunction sync) { directory_sync.store(sync); }

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary,
                       WritableFile file)
    : target_(std::move(target)),
      temporary_(std::move(temporary)),
      file_(std::move(file)),
      pending_(true) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      failed_(std::move(other.failed_)),
      synced_(other.synced_),
      pending_(std::exchange(other.pending_, false)) {
  other.file_.reset();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    file_ = std::move(other.file_);
    other.file_.reset();
    failed_ = std::move(other.failed_);
    synced_ = other.synced_;
    pending_ = std::exchange(other.pending_, false);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

void AtomicFile::Discard() {
  // Closed first: Windows cannot delete a file this process still has open.
  file_.reset();
  if (std::exchange(pending_, false)) (void)RemoveFile(temporary_);
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& target, unsigned permissions) {
  return Create(target, Options{.permissions = permissions});
}

Result<AtomicFile> AtomicFile::Create(const std::filesystem::path& target, const Options& options) {
  std::filesystem::path temporary = options.temporary;
  if (temporary.empty()) {
    temporary = target;
    temporary += ".tmp";  // path::native() is wide on Windows: append through the path
  }
  if (!options.fresh_temporary) {
    // A temporary a crash left keeps its own mode when truncated, and the
    // rename would give that to the target: the new file is made afresh. (A
    // folder in the way is left for the open to report.)
    std::error_code ignored;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(temporary, ignored))) {
      std::filesystem::remove(temporary, ignored);
    }
  }
  const auto mode =
      options.fresh_temporary ? WritableFile::Mode::kCreateNew : WritableFile::Mode::kTruncate;
  auto file = WritableFile::Open(temporary, mode, options.permissions);
  if (!file) {
    // A stale temporary file that cannot be overwritten (made read-only, say)
    // would fail every later save: it goes. A unique name was never ours.
    if (!options.fresh_temporary) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    }
    return Fail(file.error());
  }
  return AtomicFile(target, std::move(temporary), std::move(*file));
}

Result<void> AtomicFile::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (!file_ || synced_) return Fail(Error("write after sync", 0));
  auto written = file_->Write(data);
  if (!written) failed_ = written.error();
  return written;
}

Result<void> AtomicFile::Sync() {
  if (failed_) return Fail(*failed_);
  if (synced_) return {};
  if (!file_) return Fail(Error("sync of a finished file", 0));
  auto synced = file_->Sync();
  if (synced) synced = file_->Close();
  if (!synced) {
    failed_ = synced.error();
    Discard();
    return synced;
  }
  synced_ = true;
  return {};
}

Result<bool> AtomicFile::Commit(Replace replace) {
  if (!pending_) return Fail(failed_ ? *failed_ : Error("commit of a finished file", 0));
  if (auto synced = Sync(); !synced) {
    Discard();
    return Fail(synced.error());
  }
  file_.reset();
  if (replace == Replace::kAlways) {
    if (auto renamed = RenameReplacing(temporary_, target_); !renamed) {
      Discard();
      return Fail(renamed.error());
    }
  } else {
    auto moved = MoveFileNoReplace(temporary_, target_);
    if (!moved || !*moved) {
      Discard();
      if (!moved) return Fail(moved.error());
      return false;
    }
  }
  pending_ = false;
  // The new content is in place and readers see it; a failed folder sync only
  // means the rename may not survive a power cut. Reporting the save as failed
  // would make callers undo in memory what the file already holds.
  const auto sync = directory_sync.load();
  const auto parent = target_.parent_path();
  if (auto synced = sync != nullptr ? sync(parent) : SyncDirectory(parent); !synced) {
    ReportAfterRename(synced.error());
  }
  return true;
}

Result<void> WriteFileAtomically(const std::filesystem::path& target, std::string_view data,
                                 const std::filesystem::path& temporary, unsigned permissions) {
  auto file = AtomicFile::Create(target, {.permissions = permissions, .temporary = temporary});
  if (!file) return Fail(file.error());
  if (auto written = file->Write(data); !written) return written;
  if (auto committed = file->Commit(); !committed) return Fail(committed.error());
  return {};
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) FreePages(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) FreePages(data_, capacity_);
}

void FileBytes::Reserve(std::size_t capacity) {
  std::size_t given = 0;
  char* pages = AllocatePages(capacity, given);
  if (size_ > 0) std::memcpy(pages, data_, size_);
  if (data_ != nullptr) FreePages(data_, capacity_);
  data_ = pages;
  capacity_ = given;
}

Result<std::optional<FileBytes>> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return std::optional<FileBytes>();
  if (ec) return Fail(FromErrorCode(ec, "stat", path));
  if (std::filesystem::is_directory(st)) return Fail(ErrnoError(EISDIR, "read", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(LastErrnoError("open", path));
  FileBytes bytes;
  // One byte more than the size found, so a file that grew meanwhile is seen
  // to grow and read to its end all the same.
  const auto size = std::filesystem::file_size(path, ec);
  bytes.Reserve(ec ? std::size_t{64 * 1024} : static_cast<std::size_t>(size) + 1);
  for (;;) {
    if (bytes.size_ == bytes.capacity_) bytes.Reserve(bytes.capacity_ * 2);
    in.read(bytes.data_ + bytes.size_, static_cast<std::streamsize>(bytes.capacity_ - bytes.size_));
    bytes.size_ += static_cast<std::size_t>(in.gcount());
    if (!in) break;
  }
  if (in.bad()) return Fail(LastErrnoError("read", path));
  return std::optional<FileBytes>(std::move(bytes));
}

}  // namespace quorvel::platform
