// The service manager's watchdog (systemd's WatchdogSec): the program pings it
// only while it does its work, so that a hung order intake gets the program
// restarted instead of sitting there for a week.
//
// Progress is the order intake's (see Intake::MakingProgress): a wait for the
// next cycle counts, every other step must end within kStallLimit, and while a
// cycle waits for the downloads the workers must move (DownloadActivity). The
// stall limit is longer than the longest step that can block without moving:
// two 30 s factory calls, a package that stalls up to 60 s before its worker
// gives it up, and the sync and unpack of a large package. Once progress
// stops, pings stop, and systemd ends the program one WatchdogSec later.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/service_notify.h"
#include "support/clock.h"

namespace quorvel::download {
class Manager;
}

namespace quorvel::app {

/// How long a step may go without progress before the watchdog stops pinging.
inline constexpr std::chrono::minutes kStallLimit{10};

/// Whether the download workers moved since the last look (by anyone): bytes
/// received, or tasks that changed state. Safe from any thread.
class DownloadActivity {
 public:
  [[nodiscard]] bool Moved(const download::Manager& manager);

 private:
  std::mutex mu_;
  struct Sample {
    std::int64_t received = 0;
    std::size_t waiting = 0, downloading = 0, done = 0, failed = 0, total = 0;
    std::uint64_t phases = 0;
    bool operator==(const Sample&) const = default;
  };
  std::optional<Sample> last_;
};

class ServiceWatchdog {
 public:
  struct Deps {
    platform::ServiceNotifier notifier;
    /// WATCHDOG_USEC: pings go out at half of it.
    std::chrono::microseconds interval{0};
    /// Whether the program makes progress now.
    std::function<bool()> making_progress;
    /// Null: support::RealClock().
    std::shared_ptr<support::TimeSource> clock;
  };

  explicit ServiceWatchdog(Deps deps);
  ~ServiceWatchdog();
  ServiceWatchdog(const ServiceWatchdog&) = delete;
  ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

  /// One round: "WATCHDOG=1" when progress is made. Returns whether it pinged.
  bool Tick();
  /// A thread that runs Tick every interval / 2; nothing without an interval.
  void Start();
  void Stop();
  [[nodiscard]] int pings() const { return pings_; }

 private:
  Deps deps_;
  std::shared_ptr<support::TimeSource> clock_;
  std::atomic<int> pings_{0};
  std::jthread thread_;
};

}  // namespace quorvel::app
