// The shared bandwidth budget: its arithmetic against a clock the test moves,
// and how waiting takers react to limit changes and stop requests.
#include "support/bandwidth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quorvel::support {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class BandwidthTest : public ::testing::Test {
 protected:
  /// The test's clock; takers on other threads read it too.
  std::atomic<Bandwidth::TimePoint> now_{Bandwidth::TimePoint(std::chrono::hours(1000))};
  Bandwidth budget_{[this] { return now_.load(); }};

  void Advance(nanoseconds by) { now_.store(now_.load() + by); }

  /// Books `total` bytes in `piece`-sized steps as one taker would, moving the
  /// clock by every wait it is told; the time that took.
  nanoseconds Receive(std::int64_t total, std::int64_t piece) {
    const auto start = now_.load();
    for (std::int64_t done = 0; done < total; done += piece) Advance(budget_.Book(piece));
    return now_.load() - start;
  }
};

TEST_F(BandwidthTest, GrantsTheLimitPerSecondWhateverThePieceSize) {
  budget_.SetLimit(1000);
  for (std::int64_t piece : {1, 100, 1000, 4000}) {
    SCOPED_TRACE(piece);
    Advance(1h);  // idle time banks only a small reserve
    const nanoseconds took = Receive(100'000, piece);
    // 100 000 bytes at 1000 B/s, less the 100 bytes held in reserve.
    EXPECT_NEAR(std::chrono::duration<double>(took).count(), 99.9, 0.01);
  }
}

TEST_F(BandwidthTest, NoLimitGrantsEverythingAtOnce) {
  EXPECT_EQ(budget_.Book(1'000'000'000), nanoseconds(0));
  budget_.SetLimit(1000);
  EXPECT_GT(budget_.Book(1'000'000), nanoseconds(0));
  budget_.SetLimit(0);  // the debt goes with the limit
  EXPECT_EQ(budget_.Book(1'000'000'000), nanoseconds(0));
  budget_.SetLimit(-5);
  EXPECT_EQ(budget_.limit(), 0);
}

TEST_F(BandwidthTest, TakersOnManyThreadsDrawOnOneBudget) {
  budget_.SetLimit(1000);
  std::vector<std::jthread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([this] {
      for (int i = 0; i < 250; ++i) (void)budget_.Book(100);
    });
  }
  takers.clear();
  // 4 x 25 000 bytes at one instant: the debt of all of them, 100 s at 1000 B/s,
  // not the 25 s each would owe on a budget of its own.
  EXPECT_EQ(budget_.Book(0), nanoseconds(100s));
}

TEST_F(BandwidthTest, ALimitChangeAppliesToTheDebtAlreadyOwed) {
  budget_.SetLimit(1000);
  EXPECT_EQ(budget_.Book(1000), nanoseconds(1s));
  Advance(500ms);  // half paid at the old limit
  budget_.SetLimit(4000);
  EXPECT_EQ(budget_.Book(0), nanoseconds(125ms));  // the other 500 bytes at the new one
  budget_.SetLimit(10);
  EXPECT_EQ(budget_.Book(0), nanoseconds(50s));
}

// A limit of a byte a second and a piece of exabytes owe more than int64
// nanoseconds can hold: the wait stays a long positive one, never wraps.
TEST_F(BandwidthTest, AnAbsurdDebtIsCappedAsALongWait) {
  budget_.SetLimit(1);
  const auto wait = budget_.Book(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(wait, nanoseconds(std::chrono::hours(24 * 365 * 30)));
}

TEST_F(BandwidthTest, PiecesShrinkWithTheLimit) {
  EXPECT_EQ(budget_.PieceSize(), 16u * 1024);
  budget_.SetLimit(2000 * kBytesPerKB);
  EXPECT_EQ(budget_.PieceSize(), 16u * 1024);
  budget_.SetLimit(40 * kBytesPerKB);
  EXPECT_EQ(budget_.PieceSize(), 2u * 1024);
  budget_.SetLimit(1);
  EXPECT_EQ(budget_.PieceSize(), 1024u);
}

// The clock stands still unless the test moves it, so a waiting taker is freed
// only by what the test does.
TEST_F(BandwidthTest, AWaitingTakerIsFreedByALiftedLimitOrAStop) {
  budget_.SetLimit(1);
  std::atomic<int> outcome{-1};
  std::jthread taker([&](std::stop_token stop) { outcome = budget_.Take(1'000'000, stop); });
  ASSERT_FALSE(testing::WaitFor([&] { return outcome >= 0; }, 200ms));
  budget_.SetLimit(0);
  ASSERT_TRUE(testing::WaitFor([&] { return outcome >= 0; }));
  EXPECT_EQ(outcome, 1);

  budget_.SetLimit(1);
  outcome = -1;
  std::jthread raised([&](std::stop_token stop) { outcome = budget_.Take(1'000'000, stop); });
  ASSERT_FALSE(testing::WaitFor([&] { return outcome >= 0; }, 200ms));
  budget_.SetLimit(1'000'000);  // the debt is paid in one second now, not in eleven days
  Advance(1s);
  ASSERT_TRUE(testing::WaitFor([&] { return outcome >= 0; }));
  EXPECT_EQ(outcome, 1);

  budget_.SetLimit(1);
  outcome = -1;
  std::jthread stopped([&](std::stop_token stop) { outcome = budget_.Take(1'000'000, stop); });
  ASSERT_FALSE(testing::WaitFor([&] { return outcome >= 0; }, 200ms));
  stopped.request_stop();
  ASSERT_TRUE(testing::WaitFor([&] { return outcome >= 0; }));
  EXPECT_EQ(outcome, 0);
}

TEST(DownloadBandwidthTest, TheSettingIsInKilobytesAndClamped) {
  SetDownloadSpeedLimit(2000);
  EXPECT_EQ(DownloadBandwidth().limit(), 2000 * 1024);
  SetDownloadSpeedLimit(-1);
  EXPECT_EQ(DownloadBandwidth().limit(), 0);
  SetDownloadSpeedLimit(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(DownloadBandwidth().limit(), 0);
  SetDownloadSpeedLimit(0);
}

}  // namespace
}  // namespace quorvel::support
