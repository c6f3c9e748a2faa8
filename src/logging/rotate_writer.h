// The daily log file writer behind the application logger.
//
// Appends whole entries to "app-YYYY-MM-DD.log" in the log folder, the date being
// the local date at the moment of writing (not the entry's stamp). The file is
// created at the first entry of a day, readable by its owner only (entries name
// customers), and reopened when it vanished underneath
// us (folder removed while running). One lock serialises Write and Sync, so
// entries from different threads never mix and only one file is open at a time.
// Failures are returned to the caller (the logger), which reports them on stderr.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/mutex.h"

namespace quorvel::logging {

class RotateWriter {
 public:
  using NowFn = std::function<std::chrono::system_clock::time_point()>;

  /// `now` decides which day's file an entry goes to; tests pass a manual clock.
  explicit RotateWriter(std::filesystem::path log_dir, NowFn now = std::chrono::system_clock::now);

  /// Appends one encoded entry with a single write; returns the bytes written.
  [[nodiscard]] Result<std::size_t> Write(std::string_view entry) EXCLUDES(mu_);
  /// Pushes the open file's data to the storage device; nothing to do when no file is open.
  [[nodiscard]] Result<void> Sync() EXCLUDES(mu_);

  [[nodiscard]] const std::filesystem::path& log_dir() const { return log_dir_; }

 private:
  [[nodiscard]] Result<void> OpenFileLocked(std::chrono::system_clock::time_point now)
      REQUIRES(mu_);

  const std::filesystem::path log_dir_;
  const NowFn now_;

  platform::Mutex mu_;
  std::optional<platform::WritableFile> curr_file_ GUARDED_BY(mu_);
  std::string curr_date_ GUARDED_BY(mu_);
};

/// "app-YYYY-MM-DD.log" for the local date of `t`.
std::string DailyFileName(std::chrono::system_clock::time_point t);

}  // namespace quorvel::logging
