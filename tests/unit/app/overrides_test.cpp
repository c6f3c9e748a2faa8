/*
 * Checks how override text becomes intake periods and a disk reserve. Empty text means the usual
 * values in both cases, but bad text is handled differently: IntakeOptionsFor returns no options,
 * while DiskReserveFor falls back to the usual reserve.
 */
#include "app/overrides.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/disk_space.h"

namespace quorvel::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(IntakeOptionsForTest, EmptyKeepsTheUsualPeriods) {
  const auto options = IntakeOptionsFor("");
  ASSERT_TRUE(options);
  const intake::IntakeOptions usual;
  EXPECT_EQ(options->startup_period, usual.startup_period);
  EXPECT_EQ(options->cycle_period, usual.cycle_period);
  EXPECT_EQ(options->failure_pause, usual.failure_pause);
}

// The cycle takes the given number, and the startup period and failure pause take the smaller of
// it and 10 seconds: "2" gives 2 for all three, "60" gives 10, 60 and 10.
TEST(IntakeOptionsForTest, SecondsSetTheCycleAndCapTheShorterWaits) {
  struct Case {
    const char* text;
    milliseconds startup, cycle, pause;
  };
  for (const Case& c : {Case{"2", seconds(2), seconds(2), seconds(2)},
                        Case{"10", seconds(10), seconds(10), seconds(10)},
                        Case{"60", seconds(10), seconds(60), seconds(10)},
                        Case{"86400", seconds(10), seconds(86400), seconds(10)}}) {
    SCOPED_TRACE(c.text);
    const auto options = IntakeOptionsFor(c.text);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->startup_period, c.startup);
    EXPECT_EQ(options->cycle_period, c.cycle);
    EXPECT_EQ(options->failure_pause, c.pause);
  }
}

TEST(IntakeOptionsForTest, AnythingButAWholeNumberOfSecondsIsRefused) {
  // Zero would make the timer spin; a day is the most a test or demo needs.
  for (const char* text : {"0", "-5", "86401", "1.5", "5s", " 5", "abc", "99999999999999999999"}) {
    // The limit is exact, as 86400 is accepted above and 86401 is not; the last text is too big
    // for 64 bits.
    EXPECT_FALSE(IntakeOptionsFor(text)) << text;
  }
}

TEST(DiskReserveForTest, AWholeNumberOfBytesElseTheUsualReserve) {
  struct Case {
    const char* text;
    std::uint64_t reserve;
  };
  // Zero is a real reserve, distinct from empty text. One past UINT64_MAX must not wrap round to
  // 0.
  const Case cases[] = {
      {"", support::kDiskReserve},
      {"0", 0},
      {"4096", 4096},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", support::kDiskReserve},  // too large
      {"-1", support::kDiskReserve},
      {"1 GiB", support::kDiskReserve},
      {" 5", support::kDiskReserve},
  };
  for (const Case& c : cases) EXPECT_EQ(DiskReserveFor(c.text), c.reserve) << c.text;
}

}  // namespace
}  // namespace quorvel::app
