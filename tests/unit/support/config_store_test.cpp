// The configuration store's compare-and-set: the one step the order intake uses
// to move download_day on without overwriting a date the user saved meanwhile.
#include "support/config_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quorvel::support {
namespace {

// The last row stores a date but expects an empty one and is refused: an empty expectation matches
// only the empty default.
TEST(ConfigStoreCompareAndSetTest, ChangesTheValueOnlyWhenItStillReadsAsExpected) {
  testing::Sandbox dir;
  ConfigStore store(dir / "config.json");
  store.SetDefault("download_day", "");
  struct Case {
    std::string stored;  // empty: the default
    std::string expected;
    bool swapped;
  };
  const Case cases[] = {
      {"", "", true},
      {"2024-05-01", "2024-05-01", true},
      {"2024-05-01", "2024-04-30", false},
      {"2026-01-01", "", false},
  };
  // One store serves every row, so each row writes its own stored value first; otherwise the date
  // swapped in by the row before would be compared.
  for (const auto& c : cases) {
    store.Set("download_day", c.stored);
    // The key was set in lower case and is asked for in capitals here, so the rows marked true
    // also need key lookup to ignore case.
    EXPECT_EQ(store.CompareAndSet("DOWNLOAD_DAY", c.expected, "2024-05-02"), c.swapped)
        << c.stored << " / " << c.expected;
    EXPECT_EQ(store.GetString("download_day"), c.swapped ? "2024-05-02" : c.stored);
  }
}

TEST(ConfigStoreCompareAndSetTest, OfManyRacingAdvancesFromOneDayExactlyOneWins) {
  testing::Sandbox dir;
  ConfigStore store(dir / "config.json");
  for (int round = 0; round < 50; ++round) {
    const std::string day = "day-" + std::to_string(round);
    store.Set("download_day", day);
    std::atomic<int> winners{0};
    {
      // Leaving the inner block destroys the jthreads, which joins them, so the count read
      // afterwards is final.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
          if (store.CompareAndSet("download_day", day, "next-" + std::to_string(t))) ++winners;
        });
      }
    }
    EXPECT_EQ(winners.load(), 1);
  }
}

}  // namespace
}  // namespace quorvel::support
