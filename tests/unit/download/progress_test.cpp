// The live progress record: bytes and length as the worker sets them, and the
// speed over the last seconds on a clock the test moves by hand.
#include "download/progress.h"

#include <gtest/gtest.h>

namespace quorvel::download {
namespace {

using namespace std::chrono_literals;
using Steady = ProgressRecord::SteadyClock;

const Steady::time_point kStart{std::chrono::seconds(1000)};

TEST(ProgressRecordTest, SpeedIsTheRateOfTheLastSecondsAndFallsToZeroWhenDataStops) {
  ProgressRecord record(kStart);
  record.Begin(0, 10'000'000);
  // 64 KiB every 100 ms for 5 s: 640 KiB/s.
  for (int i = 1; i <= 50; ++i) record.Add(65536, kStart + i * 100ms);
  Progress p = record.Snapshot(kStart + 5s);
  EXPECT_EQ(p.received, 50 * 65536);
  EXPECT_EQ(p.total, 10'000'000);
  EXPECT_EQ(p.phase, Phase::kDownload);
  EXPECT_NEAR(static_cast<double>(p.bytes_per_second), 655360.0, 655360.0 * 0.1);

  // Nothing for longer than the window: the speed is 0, the bytes stay.
  p = record.Snapshot(kStart + 5s + ProgressRecord::kSpeedWindow + 500ms);
  EXPECT_EQ(p.bytes_per_second, 0);
  EXPECT_EQ(p.received, 50 * 65536);

  // Data again later lands in slots that held old slices; only the new bytes count.
  record.Add(30'000, kStart + 9s);
  p = record.Snapshot(kStart + 9s);
  EXPECT_NEAR(static_cast<double>(p.bytes_per_second), 10'000.0, 1'000.0);
}

TEST(ProgressRecordTest, AFreshTransferIsAveragedOverAtLeastASecond) {
  ProgressRecord record(kStart);
  record.Add(1'000'000, kStart + 50ms);  // a burst the network had buffered
  EXPECT_EQ(record.Snapshot(kStart + 100ms).bytes_per_second, 1'000'000);
  EXPECT_EQ(record.Snapshot(kStart + 2s).bytes_per_second, 500'000);
}

TEST(ProgressRecordTest, AResumedPartCountsAsReceivedButNotTowardsTheSpeed) {
  ProgressRecord record(kStart);
  record.Begin(6'000'000, 8'000'000);
  record.Add(100'000, kStart + 1s);
  record.SetPhase(Phase::kVerify);
  const Progress p = record.Snapshot(kStart + 2s);
  EXPECT_EQ(p, (Progress{.received = 6'100'000,
                         .total = 8'000'000,
                         .bytes_per_second = 50'000,
                         .phase = Phase::kVerify}));
  EXPECT_EQ(PhaseText(Phase::kDownload), "下载");
  EXPECT_EQ(PhaseText(Phase::kVerify), "校验");
  EXPECT_EQ(PhaseText(Phase::kUnpack), "解压");
}

}  // namespace
}  // namespace quorvel::download
