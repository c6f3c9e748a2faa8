// Retention of the daily log files.
//
// Deletes "app-*.log" files in the log folder whose last modification is more than
// the configured number of days (24 h each) old: once when started, then at every
// local midnight, on one thread of its own that the Retention object owns and
// joins. Results and failures are printed on the given stream (stdout in the
// program), never in the application log, and never stop the task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <stop_token>
#include <thread>

#include "support/clock.h"

namespace quorvel::logging {

/// Days a log file is kept when the setting is below 1.
inline constexpr std::int64_t kDefaultLogSaveDays = 30;

/// One pass over `folder`: deletes daily log files older than `days` × 24 h at `now`.
/// `days` below 1 counts as the default.
void cleanOldLogs(const std::filesystem::path& folder, std::int64_t days, std::ostream& out,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

/// The start of the local calendar day after the one `now` falls on.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

class Retention {
 public:
  /// Starts the task. `days` is read at the start of every pass (the app passes the
  /// `log_save_day` setting). Between passes the task waits on `clock` (null: the
  /// real one) for the difference between the next midnight and now.
  Retention(std::filesystem::path folder, std::function<std::int64_t()> days,
            std::ostream& out = std::cout, std::shared_ptr<support::TimeSource> clock = nullptr);
  /// Stops the task, waking it from its wait, and joins it.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

 private:
  void doLogFile(std::stop_token stop);

  const std::filesystem::path folder_;
  const std::function<std::int64_t()> days_;
  std::ostream& out_;
  const std::shared_ptr<support::TimeSource> clock_;
  std::jthread thread_;  // last: starts after every member it uses exists
};

}  // namespace quorvel::logging
