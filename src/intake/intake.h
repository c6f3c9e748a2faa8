// The order intake: the background task that turns new order lines into
// download tasks.
//
// Intake owns one thread. It ticks every `startup_period` until the download
// manager exists and is ready, then runs one cycle (processOrders) at once and
// after that every `cycle_period`; a cycle that outlasts the period is followed
// at once by the next (one tick waits, later ones are dropped). A cycle fetches
// the order lines of a date window from the factory system, writes each new
// line's customer folder and address file, queues its task, waits until the
// manager has nothing unfinished (the hourly retries of failed tasks aside) and
// the task list is saved, and then moves `download_day` on by one day; when the
// save failed the day stays, so the next cycle fetches it again.
// Failures are logged and end the cycle; nothing is thrown.
//
// A cycle can also be asked for at once (SyncNow: the console's sync button and
// a fresh login). The timer's rule still holds: while a cycle runs at most one
// more waits, and a cycle started on request counts the period afresh from its
// start. State() tells the console what the intake is doing; both are safe from
// any thread.
//
// Stop() interrupts the periodic waits at once. A cycle that is inside the
// manager's Wait() returns only when the manager has finished or been stopped,
// so a shut-down calls RequestStop(), stops the manager, then Stop(). A cycle
// cut short by a stop never moves `download_day` on.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "support/clock.h"
#include "support/time_format.h"

namespace quorvel::support {
class ConfigStore;
}
namespace quorvel::logging {
class Logger;
}
namespace quorvel::factory {
class Client;
}
namespace quorvel::download {
class Manager;
}

namespace quorvel::intake {

/// The packages a cycle queued itself, by how they ended.
struct CycleSummary {
  int finished = 0;
  int failed = 0;
};

struct IntakeDeps {
  support::ConfigStore& config;
  factory::Client& client;
  logging::Logger& logger;
  /// The process-wide download manager; null until start-up has made it.
  std::function<std::shared_ptr<download::Manager>()> manager;
  /// The stored login token (empty: logged out).
  std::function<std::string()> login_token;
  /// Re-checks the stored login and updates the tray status item; its outcome
  /// does not stop the cycle. May be empty.
  std::function<void()> check_login;
  /// Folder that a relative download_dir is taken from.
  std::filesystem::path root;
  /// The wall clock of the date window and the clock the timer waits on;
  /// null: support::RealClock().
  std::shared_ptr<support::TimeSource> clock;
  /// Called on the cycle's thread at the end of a cycle whose own packages
  /// finished or failed (at most once per cycle). May be empty.
  std::function<void(const CycleSummary&)> on_downloads_ended = {};
};

struct IntakeOptions {
  std::chrono::milliseconds startup_period{std::chrono::seconds(10)};
  std::chrono::milliseconds cycle_period{std::chrono::seconds(300)};
  /// Pause after a failed order-list call or a missing download folder.
  std::chrono::milliseconds failure_pause{std::chrono::seconds(10)};
};

/// What the console shows of the intake.
struct IntakeState {
  /// The day the next cycle fetches (download_day, or today when that is empty or bad).
  std::string download_day;
  std::optional<support::TimePoint> last_cycle_end;
  /// The last cycle's outcome in a few words; empty before the first one.
  std::string last_result;
  /// When the timer starts its next cycle; empty until the timer cycles, and after Stop.
  std::optional<support::TimePoint> next_due;
  bool running = false;
  /// The last cycle ended early (no login, fetch failed, no download folder, ...).
  bool last_failed = false;
};

/// The answer to a request for a cycle now.
enum class SyncAnswer {
  kStarted,         ///< a cycle starts at once
  kQueued,          ///< a cycle runs; the next one starts as soon as it ends
  kAlreadyWaiting,  ///< a cycle runs and another one already waits to follow it
  kNotReady,        ///< the timer is not cycling yet (download manager not ready) or has stopped
};

/// The date window of one cycle, as sent to the factory system.
struct DateWindow {
  std::string start;
  std::string end;
};

class Intake {
 public:
  Intake(IntakeDeps deps, IntakeOptions options = {});
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  /// Starts the timer thread and returns at once; a second call does nothing.
  void Start();
  /// Asks the timer thread to end without waiting for it.
  void RequestStop();
  /// Ends the timer thread and joins it. Idempotent.
  void Stop();

  /// One cycle, run to its end on the calling thread. `stop` cuts the failure
  /// pause short.
  void processOrders(std::stop_token stop = {});

  /// Asks the timer for a cycle now, under its rule that at most one waits.
  SyncAnswer SyncNow();
  [[nodiscard]] IntakeState State() const;

  /// Number of cycles the timer thread has finished.
  [[nodiscard]] int cycles_run() const;

  /// For a service watchdog: whether the timer thread is making progress now
  /// (on the intake's monotonic clock). A wait for the next tick counts as
  /// progress until `limit` past its deadline; any other step (the login check,
  /// the order list, queueing) must end within `limit`; while a cycle waits for
  /// the downloads, `downloads_moved` (asked at each call) says whether they
  /// still move. Before Start: true; after the timer has ended: false.
  [[nodiscard]] bool MakingProgress(std::chrono::steady_clock::duration limit,
                                    const std::function<bool()>& downloads_moved = {});

 private:
  enum class Phase { kNotStarted, kWaitingForManager, kCycling, kStopped };

  void Run(std::stop_token stop);
  void RunCycle(std::stop_token stop);
  /// The body of a cycle; a failure leaves its text in cycle_result_.
  void FetchAndQueue(std::stop_token stop);
  /// Waits until `deadline` or a stop request; false on stop.
  bool SleepUntil(std::stop_token stop, support::TimeSource::SteadyPoint deadline);
  /// Like SleepUntil, but a request for a cycle now ends the wait too.
  bool WaitForTick(std::stop_token stop, support::TimeSource::SteadyPoint deadline);
  [[nodiscard]] support::TimePoint Now() const;

  IntakeDeps deps_;
  IntakeOptions options_;
  const std::shared_ptr<support::TimeSource> clock_;
  std::string last_bad_day_;  // timer thread only: a bad download_day is logged once
  // Used only by the running cycle (cycles never overlap).
  std::vector<std::string> cycle_urls_;  // the tasks this cycle queued
  std::string cycle_result_;             // set by a cycle that ends early

  mutable platform::Mutex mu_;
  int cycles_run_ GUARDED_BY(mu_) = 0;
  Phase phase_ GUARDED_BY(mu_) = Phase::kNotStarted;
  bool running_ GUARDED_BY(mu_) = false;
  bool sync_requested_ GUARDED_BY(mu_) = false;
  /// Ends the timer's present wait, if it waits.
  std::stop_source* tick_wake_ GUARDED_BY(mu_) = nullptr;
  std::chrono::steady_clock::time_point due_ GUARDED_BY(mu_){};  // the timer's next tick
  /// When an idle timer starts a cycle.
  std::chrono::steady_clock::time_point next_start_ GUARDED_BY(mu_){};
  std::optional<support::TimePoint> last_cycle_end_ GUARDED_BY(mu_);
  std::string last_result_ GUARDED_BY(mu_);
  bool last_failed_ GUARDED_BY(mu_) = false;
  // What MakingProgress judges: the last step the timer thread finished, the
  // deadline of the idle wait it is in, and whether it waits for the downloads.
  std::chrono::steady_clock::time_point last_beat_ GUARDED_BY(mu_){};
  std::optional<std::chrono::steady_clock::time_point> idle_until_ GUARDED_BY(mu_);
  bool in_download_wait_ GUARDED_BY(mu_) = false;
  /// Records a finished step of the timer thread.
  void Beat();

  std::jthread thread_;
};

/// When the next cycle starts after one that ended at `now`, with the timer's
/// next tick due at `due`: ticks fall every `period` from the first one; if any
/// fell due while the cycle ran, one of them starts a cycle at once and the rest
/// are dropped.
struct NextCycle {
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point next_due;
};
[[nodiscard]] NextCycle ScheduleAfterCycle(std::chrono::steady_clock::time_point due,
                                           std::chrono::steady_clock::time_point now,
                                           std::chrono::steady_clock::duration period);

/// The window a cycle fetches for `day` at `now`: the day alone while it has
/// begun, else two days before today up to the day.
[[nodiscard]] DateWindow WindowFor(std::chrono::year_month_day day, support::TimePoint now);

}  // namespace quorvel::intake
