#include "logging/rotate_writer.h"

#include <system_error>
#include <utility>

#include "platform/mutex.h"
#include "support/time_format.h"

namespace quorvel::logging {

std::string DailyFileName(std::chrono::system_clock::time_point t) {
  return "app-" + support::FormatDate(t) + ".log";
}

RotateWriter::RotateWriter(std::filesystem::path log_dir, NowFn now)
    : log_dir_(std::move(log_dir)), now_(std::move(now)) {}

Result<void> RotateWriter::OpenFileLocked(std::chrono::system_clock::time_point now) {
  curr_date_ = support::FormatDate(now);
  auto file = platform::WritableFile::Open(log_dir_ / ("app-" + curr_date_ + ".log"),
                                           platform::WritableFile::Mode::kAppend, 0600);
  if (!file) return Fail(file.error());
  curr_file_ = std::move(*file);
  return {};
}

Result<std::size_t> RotateWriter::Write(std::string_view entry) {
  platform::MutexLock lock(mu_);
  const auto now = now_();
  if (!curr_file_) {
    if (auto opened = OpenFileLocked(now); !opened) return Fail(opened.error());
  }
  bool reopen = support::FormatDate(now) != curr_date_;
  if (!reopen) {
    // An open file whose folder was removed still accepts writes that nobody can
    // ever read; notice that and start a fresh file (or fail until the folder is back).
    std::error_code ec;
    reopen = !std::filesystem::exists(curr_file_->path(), ec) && !ec;
  }
  if (reopen) {
    curr_file_.reset();  // a failing close of the old file changes nothing for the new one
    if (auto opened = OpenFileLocked(now); !opened) return Fail(opened.error());
  }
  if (auto written = curr_file_->Write(entry); !written) return Fail(written.error());
  return entry.size();
}

Result<void> RotateWriter::Sync() {
  platform::MutexLock lock(mu_);
  if (!curr_file_) return {};
  return curr_file_->Sync();
}

}  // namespace quorvel::logging
