#include "support/clock.h"

#include "platform/mutex.h"

namespace quorvel::support {
namespace {

class SystemTimeSource final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  SteadyPoint SteadyNow() const override { return SteadyClock::now(); }
  bool WaitUntil(std::stop_token stop, SteadyPoint deadline) override {
    // Nothing but the stop request ends the wait early, so every wait has a
    // condition variable of its own.
    platform::Mutex mu;
    platform::CondVar cv;
    platform::MutexLock lock(mu);
    cv.WaitUntil(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

std::shared_ptr<TimeSource> RealClock() {
  static const auto clock = std::make_shared<SystemTimeSource>();
  return clock;
}

}  // namespace quorvel::support
