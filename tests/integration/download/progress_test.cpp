// Live progress of real downloads from the factory simulator, as the listing
// sees it: bytes growing towards a known (or unknown) length, a speed while
// data arrives, the phases in order, and nothing once the task has ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download_fixture.h"

namespace quorvel::download {
namespace {

using factorysim::Fault;

/// A task as the listing shows it.
struct Listed {
  std::string status;
  std::optional<Progress> progress;
};

class ProgressTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // What the listing shows at the moment each phase begins.
    phase_observer_ = [this](const std::string& url, Phase phase) {
      const Listed now = Find(url);
      std::lock_guard lock(mu_);
      seen_[url].emplace_back(phase, now.progress.value_or(Progress{.received = -1}));
    };
  }

  Listed Find(const std::string& url) const {
    Listed found;
    manager_->VisitTasksWithProgress([&](const Task& task, const Progress* progress) {
      if (task.URL != url) return;
      found.status = task.Status;
      if (progress) found.progress = *progress;
    });
    return found;
  }

  std::vector<std::pair<Phase, Progress>> Seen(const std::string& url) {
    std::lock_guard lock(mu_);
    return seen_[url];
  }

  std::int64_t PackageSize(const Task& task) const {
    auto archive = sim_->PackageArchive(task.ProductInfo.FileName);
    EXPECT_TRUE(archive);
    return archive ? static_cast<std::int64_t>(std::filesystem::file_size(*archive)) : 0;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<Phase, Progress>>> seen_;
};

std::vector<Phase> Phases(const std::vector<std::pair<Phase, Progress>>& seen) {
  std::vector<Phase> out;
  for (const auto& [phase, progress] : seen) out.push_back(phase);
  return out;
}

const std::vector<Phase> kAllPhases = {Phase::kDownload, Phase::kVerify, Phase::kUnpack};

TEST_F(ProgressTest, ADownloadShowsItsBytesLengthSpeedAndPhasesUntilItEnds) {
  sim_->SetFault(Fault::kStallMidBody);  // half the package, then a pause until cleared
  Manager& m = Start(1);
  const Task task = TaskFor(0);
  const std::int64_t size = PackageSize(task);
  ASSERT_GT(size, 2);
  m.AddTask(task);

  Listed paused;
  ASSERT_TRUE(testing::WaitFor([&] {
    paused = Find(task.URL);
    return paused.progress && paused.progress->received == size / 2;
  })) << "received: "
      << (paused.progress ? paused.progress->received : -1);
  EXPECT_EQ(paused.status, kStatusDownloading);
  EXPECT_EQ(paused.progress->total, size);
  EXPECT_EQ(paused.progress->phase, Phase::kDownload);
  EXPECT_GT(paused.progress->bytes_per_second, 0);  // half a package within the last seconds

  sim_->ClearFaults();  // the rest follows on the same connection
  EXPECT_TRUE(m.Wait());
  const Listed done = Find(task.URL);
  EXPECT_EQ(done.status, kStatusDone);
  EXPECT_FALSE(done.progress);

  const auto seen = Seen(task.URL);
  ASSERT_EQ(Phases(seen), kAllPhases);
  EXPECT_EQ(seen[0].second.received, 0);  // nothing before the reply's head
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].second.received, size) << i;
    EXPECT_EQ(seen[i].second.total, size) << i;
    EXPECT_EQ(seen[i].second.phase, seen[i].first) << i;
  }
}

TEST_F(ProgressTest, TheLengthIsUnknownWithoutADeclaredOneAndTheWholePackageWhenResumed) {
  Manager& m = Start(1);

  const Task chunked = TaskFor(0);
  sim_->SetFault(Fault::kNoContentLength);
  m.AddTask(chunked);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(chunked.URL).Status, kStatusDone);
  auto seen = Seen(chunked.URL);
  ASSERT_EQ(Phases(seen), kAllPhases);
  EXPECT_EQ(seen[1].second.received, PackageSize(chunked));
  EXPECT_EQ(seen[1].second.total, 0);

  // Half arrives, the connection drops, the part is kept; the retry asks for
  // the rest and still counts and measures against the whole package.
  const Task resumed = TaskFor(1);
  const std::int64_t size = PackageSize(resumed);
  sim_->ClearFaults();
  sim_->SetDropFraction(0.5);
  sim_->SetFault(Fault::kDropOnce);
  m.AddTask(resumed);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(resumed.URL).Status, kStatusError);
  EXPECT_FALSE(Find(resumed.URL).progress);
  sim_->ClearFaults();
  sim_->ClearRequests();
  ASSERT_TRUE(m.RetryTask(resumed.URL));
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(resumed.URL).Status, kStatusDone);
  EXPECT_LT(sim_->PackageBytesSent(), static_cast<std::uint64_t>(size));  // only the rest
  seen = Seen(resumed.URL);
  ASSERT_GE(seen.size(), 4U);  // the failed attempt's phases, then the retry's three
  seen.erase(seen.begin(), seen.end() - 3);
  ASSERT_EQ(Phases(seen), kAllPhases);
  EXPECT_EQ(seen[1].second.received, size);
  EXPECT_EQ(seen[1].second.total, size);
}

}  // namespace
}  // namespace quorvel::download
