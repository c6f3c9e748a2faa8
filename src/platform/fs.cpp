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
  // The new content is in place and readers see it; a failed folder sync only
  // means the rename may not survive a power cut. Reporting the save as failed
  // would make callers undo in memory what the file already holds.
  const auto sync = directory_sync.load();
  const auto parent = target.parent_path();
  if (auto synced = sync != nullptr ? sync(parent) : SyncDirectory(parent); !synced) {
    ReportAfterRename(synced.error());
  }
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
