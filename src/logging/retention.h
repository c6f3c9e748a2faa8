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
#include <ostream>
#include <stop_token>
#include <thread>

#include "platform/mutex.h"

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
  using NowFn = std::function<std::chrono::system_clock::time_point()>;
  /// Blocks until `deadline` as `NowFn` measures it; returns false if stopped first.
  using SleepUntilFn =
      std::function<bool(std::stop_token, std::chrono::system_clock::time_point deadline)>;

  /// Starts the task. `days` is read at the start of every pass (the app passes the
  /// `log_save_day` setting). Without `sleep_until`, the task sleeps on a timer for
  /// the difference between the next midnight and `now()`.
  Retention(std::filesystem::path folder, std::function<std::int64_t()> days,
            std::ostream& out = std::cout, NowFn now = std::chrono::system_clock::now,
            SleepUntilFn sleep_until = {});
  /// Stops the task, waking it from its sleep, and joins it.
  ~Retention();
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

 private:
  void doLogFile(std::stop_token stop);
  bool SleepOnTimer(std::stop_token stop, std::chrono::system_clock::time_point deadline);

  const std::filesystem::path folder_;
  const std::function<std::int64_t()> days_;
  std::ostream& out_;
  const NowFn now_;
  const SleepUntilFn sleep_until_;

  platform::Mutex sleep_mu_;
  platform::CondVar sleep_cv_;
  std::jthread thread_;  // last: starts after every member it uses exists
};

}  // namespace quorvel::logging
