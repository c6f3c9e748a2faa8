// Stop requests against waits on a CondVar: every thread and timer of the
// program ends its waits this way, so a stop that is lost leaves a join, and
// with it the program's exit, blocked for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "platform/mutex.h"
#include "testing/testing.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

// The stop arrives while the waiter sleeps, so the waiter wakes while the
// stop's callback may still be running on the stopping thread; ending its
// wait then means waiting for that callback to finish. A thousand rounds
// give the two ends every chance to fall together.
TEST(CondVarTest, AStopWhileWaitingEndsTheWaitEveryTime) {
  constexpr int kRounds = 1000;
  struct Shared {
    std::atomic<int> rounds{0};
    std::atomic<bool> failed{false};
  };
  const auto shared = std::make_shared<Shared>();  // outlives a round left blocked
  std::thread driver([shared] {
    for (int i = 0; i < kRounds; ++i) {
      Mutex mu;
      CondVar cv;
      std::atomic<bool> waiting{false};
      std::jthread waiter([&](std::stop_token stop) {
        MutexLock lock(mu);
        waiting = true;
        const bool done = cv.Wait(lock, stop, [] { return false; });
        if (done || !stop.stop_requested()) shared->failed = true;
      });
      while (!waiting) std::this_thread::yield();
      { MutexLock lock(mu); }  // the waiter has let go of it: it is in the wait
      waiter.request_stop();
      waiter.join();
      shared->rounds = i + 1;
    }
  });
  const bool ended = testing::WaitFor([&] { return shared->rounds == kRounds; }, 60s);
  if (!ended) {
    driver.detach();  // blocked for good; the process ends without it
    FAIL() << "a waiter never saw its stop; rounds ended: " << shared->rounds;
  }
  driver.join();
  EXPECT_FALSE(shared->failed);
}

}  // namespace
}  // namespace quorvel::platform
