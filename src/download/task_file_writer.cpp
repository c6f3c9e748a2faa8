#include "download/task_file_writer.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/system_error.h"

namespace quorvel::download {

namespace fs = std::filesystem;

TaskFileWriter::TaskFileWriter(fs::path file, Producer producer, logging::Logger& logger)
    : file_(std::move(file)), producer_(std::move(producer)), logger_(logger) {
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
}

TaskFileWriter::~TaskFileWriter() { Stop(); }

fs::path TaskFileWriter::temp_path() const {
  fs::path tmp = file_;
  tmp += ".tmp";  // path::native() is wide on Windows: append through the path
  return tmp;
}

void TaskFileWriter::Open(std::optional<Error> blocked) {
  platform::MutexLock lock(mu_);
  open_ = true;
  blocked_ = std::move(blocked);
  changed_cv_.NotifyAll();
}

std::uint64_t TaskFileWriter::MarkChanged() {
  platform::MutexLock lock(mu_);
  const std::uint64_t change = ++marked_;
  changed_cv_.NotifyAll();
  return change;
}

Result<void> TaskFileWriter::WaitCommitted(std::uint64_t change) {
  platform::MutexLock lock(mu_);
  for (;;) {
    if (attempted_ >= change) break;
    if (!running_) {
      // Nobody else will write it: commit on this thread. Before loading has
      // ended nothing may be written, and nothing is.
      if (!open_) return {};
      lock.Unlock();
      CommitPending();
      lock.Lock();
      continue;
    }
    done_cv_.Wait(lock);
  }
  if (committed_ >= change) return {};
  return Fail(last_error_ ? *last_error_ : Error("tasks file not written"));
}

Result<void> TaskFileWriter::Flush() {
  std::uint64_t last = 0;
  {
    platform::MutexLock lock(mu_);
    last = marked_;
    // A change whose commit failed is on disk only once a later commit
    // succeeds, and without a new change none would run: the caller would be
    // told of the old failure for ever, after the cause had gone.
    if (attempted_ >= marked_ && committed_ < marked_) {
      last = ++marked_;
      changed_cv_.NotifyAll();
    }
  }
  return WaitCommitted(last);
}

void TaskFileWriter::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  platform::MutexLock lock(mu_);
  running_ = false;
  done_cv_.NotifyAll();
}

void TaskFileWriter::Run(std::stop_token stop) {
  for (;;) {
    {
      platform::MutexLock lock(mu_);
      if (!changed_cv_.Wait(lock, stop,
                            [&]() REQUIRES(mu_) { return open_ && marked_ > attempted_; }))
        break;
    }
    CommitPending();
  }
  // The last changes before shutdown.
  CommitPending();
}

void TaskFileWriter::CommitPending() {
  platform::MutexLock write_lock(write_mu_);
  std::uint64_t target = 0;
  std::optional<Error> blocked;
  {
    platform::MutexLock lock(mu_);
    if (!open_ || marked_ <= attempted_) return;
    // Every change numbered up to here was made before its mark, so the list
    // that the producer reads from now on contains it.
    target = marked_;
    blocked = blocked_;
  }
  Result<void> written = blocked ? Result<void>(Fail(*blocked)) : WriteFile();
  if (!written) logger_.Error("保存任务状态失败", {logging::ErrorField(written.error())});
  platform::MutexLock lock(mu_);
  attempted_ = std::max(attempted_, target);
  if (written) {
    committed_ = std::max(committed_, target);
  } else {
    last_error_ = written.error();
  }
  done_cv_.NotifyAll();
}

Result<void> TaskFileWriter::WriteFile() {
  const fs::path tmp = temp_path();
  if (auto made = platform::CreateDirectoriesDurably(file_.parent_path(), kTaskFolderPermissions);
      !made) {
    return Fail(Error::Wrap("create directory failed", made.error()));
  }
  // Under the name the start-up looks for (temp_path): a complete list that a
  // crash left there before the rename is loaded from it. Its backups are this
  // file renamed or copied, so they keep its owner-only mode.
  auto file =
      platform::AtomicFile::Create(file_, {.permissions = kTaskFilePermissions, .temporary = tmp});
  if (!file) return Fail(Error::Wrap("write temporary file failed", file.error()));
  auto written = producer_([&](std::string_view piece) { return file->Write(piece); });
  if (written) written = file->Sync();
  if (!written) return Fail(Error::Wrap("write temporary file failed", written.error()));
  // A failed folder sync after the rename leaves the new file in place: the
  // platform reports it, and it is no failed commit.
  if (auto r = file->Commit(); !r) return Fail(Error::Wrap("rename file failed", r.error()));
  return {};
}

}  // namespace quorvel::download
