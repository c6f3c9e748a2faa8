// The time seam of the timer-driven parts (the download manager's expiry sweep,
// log retention, the order intake): the wall-clock time, the monotonic time
// that waits are measured on, and a wait that a stop request ends early.
//
// The program uses RealClock(); tests hand in a clock they move by hand, so
// that a part waiting for an hour or for midnight is driven without waiting.
// Every member is safe to call from any thread; any number of threads may wait
// at once.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

#include "support/time_format.h"

namespace quorvel::support {

class TimeSource {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using SteadyPoint = SteadyClock::time_point;

  virtual ~TimeSource() = default;

  /// The wall-clock time: dates, task times, file ages.
  [[nodiscard]] virtual TimePoint Now() const = 0;
  /// The monotonic time. Periods are counted on it, so that a change of the
  /// wall clock neither stretches nor shortens a wait.
  [[nodiscard]] virtual SteadyPoint SteadyNow() const = 0;
  /// Blocks until SteadyNow() has reached `deadline` or `stop` is requested;
  /// false when stopped.
  [[nodiscard]] virtual bool WaitUntil(std::stop_token stop, SteadyPoint deadline) = 0;

  /// WaitUntil `period` from now.
  [[nodiscard]] bool WaitFor(std::stop_token stop, SteadyClock::duration period) {
    return WaitUntil(std::move(stop), SteadyNow() + period);
  }
};

/// The system's clocks; one object shared by the whole process.
[[nodiscard]] std::shared_ptr<TimeSource> RealClock();

}  // namespace quorvel::support
