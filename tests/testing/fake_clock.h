// A clock that moves only when a test moves it, for the timer-driven parts
// (download expiry, log retention, the order intake).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "support/clock.h"

namespace quorvel::testing {

/// Wall and monotonic time stand still until Advance moves both (Set moves the
/// wall clock alone, as a change of the system time does). A wait ends when
/// Advance reaches its deadline or its stop is requested.
class FakeClock final : public support::TimeSource {
 public:
  explicit FakeClock(support::TimePoint wall = support::Clock::now()) : wall_(wall) {}

  support::TimePoint Now() const override {
    platform::MutexLock lock(mu_);
    return wall_;
  }
  SteadyPoint SteadyNow() const override {
    platform::MutexLock lock(mu_);
    return steady_;
  }
  bool WaitUntil(std::stop_token stop, SteadyPoint deadline) override {
    platform::MutexLock lock(mu_);
    wakes_.push_back(wall_ + (deadline - steady_));
    ++begun_;
    ++waiting_;
    cv_.NotifyAll();
    const bool reached = cv_.Wait(lock, stop, [&]() REQUIRES(mu_) { return steady_ >= deadline; });
    --waiting_;
    cv_.NotifyAll();
    return reached && !stop.stop_requested();
  }

  void Set(support::TimePoint wall) {
    platform::MutexLock lock(mu_);
    wall_ = wall;
  }
  void Advance(std::chrono::nanoseconds by) {
    platform::MutexLock lock(mu_);
    steady_ += by;
    wall_ += std::chrono::duration_cast<support::Clock::duration>(by);
    cv_.NotifyAll();
  }
  /// For a part with one timer thread: waits until it waits on the clock,
  /// advances by `by`, then waits until it has handled what came due and waits
  /// again. False if that took longer than `limit`.
  bool AdvanceAndSettle(std::chrono::nanoseconds by,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    platform::MutexLock lock(mu_);
    if (!cv_.WaitFor(lock, limit, [&]() REQUIRES(mu_) { return waiting_ > 0; })) return false;
    const std::size_t before = begun_;
    steady_ += by;
    wall_ += std::chrono::duration_cast<support::Clock::duration>(by);
    cv_.NotifyAll();
    return cv_.WaitFor(lock, limit,
                       [&]() REQUIRES(mu_) { return begun_ > before && waiting_ > 0; });
  }

  /// The wall time at which each wait so far was due to end, in the order begun.
  [[nodiscard]] std::vector<support::TimePoint> Wakes() const {
    platform::MutexLock lock(mu_);
    return wakes_;
  }
  /// Threads blocked in WaitUntil now.
  [[nodiscard]] int waiting() const {
    platform::MutexLock lock(mu_);
    return waiting_;
  }

 private:
  mutable platform::Mutex mu_;
  platform::CondVar cv_;
  support::TimePoint wall_ GUARDED_BY(mu_);
  SteadyPoint steady_ GUARDED_BY(mu_){std::chrono::hours(1)};
  std::vector<support::TimePoint> wakes_ GUARDED_BY(mu_);
  std::size_t begun_ GUARDED_BY(mu_) = 0;
  int waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::testing
