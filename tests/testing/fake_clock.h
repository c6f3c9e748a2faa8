// A clock that moves only when a test moves it, for the timer-driven parts
// (download expiry, log retention, the order intake).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "support/clock.h"

namespace quorvel::testing {

/// Wall and monotonic time stand still until Advance moves both (Set moves the
/// wall clock alone, as a change of the system time does). A wait ends when
/// Advance reaches its deadline or its stop is requested.
class FakeClock final : public support::TimeSource {
 public:
  explicit FakeClock(support::TimePoint wall = support::Clock::now()) : wall_(wall) {}

  support::TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  SteadyPoint SteadyNow() const override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  bool WaitUntil(std::stop_token stop, SteadyPoint deadline) override {
    std::unique_lock lock(mu_);
    wakes_.push_back(wall_ + (deadline - steady_));
    ++begun_;
    ++waiting_;
    cv_.notify_all();
    const bool reached = cv_.wait(lock, stop, [&] { return steady_ >= deadline; });
    --waiting_;
    cv_.notify_all();
    return reached && !stop.stop_requested();
  }

  void Set(support::TimePoint wall) {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    steady_ += by;
    wall_ += std::chrono::duration_cast<support::Clock::duration>(by);
    cv_.notify_all();
  }
  /// For a part with one timer thread: waits until it waits on the clock,
  /// advances by `by`, then waits until it has handled what came due and waits
  /// again. False if that took longer than `limit`.
  bool AdvanceAndSettle(std::chrono::nanoseconds by,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return waiting_ > 0; })) return false;
    const std::size_t before = begun_;
    steady_ += by;
    wall_ += std::chrono::duration_cast<support::Clock::duration>(by);
    cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return begun_ > before && waiting_ > 0; });
  }

  /// The wall time at which each wait so far was due to end, in the order begun.
  [[nodiscard]] std::vector<support::TimePoint> Wakes() const {
    std::lock_guard lock(mu_);
    return wakes_;
  }
  /// Threads blocked in WaitUntil now.
  [[nodiscard]] int waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  support::TimePoint wall_;                   // guarded by mu_
  SteadyPoint steady_{std::chrono::hours(1)};  // guarded by mu_
  std::vector<support::TimePoint> wakes_;     // guarded by mu_
  std::size_t begun_ = 0;                     // guarded by mu_
  int waiting_ = 0;                           // guarded by mu_
};

}  // namespace quorvel::testing
