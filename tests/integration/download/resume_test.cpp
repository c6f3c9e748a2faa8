// Packages cut off part way: the part is kept and the next attempt asks only
// for the rest, or starts over when the server cannot continue it; a body that
// stops arriving fails at the stall limit; kept parts leave with their task.
#include "download/resume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>

#include "download_fixture.h"
#include "platform/fs.h"
#include "platform/utf8_path.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;
using factorysim::Fault;

class ResumeTest : public DownloadTest {
 protected:
  std::int64_t PackageSize(const Task& task) const {
    auto archive = sim_->PackageArchive(task.ProductInfo.FileName);
    EXPECT_TRUE(archive);
    return archive ? static_cast<std::int64_t>(fs::file_size(*archive)) : 0;
  }

  /// The package GETs received since the last ClearRequests().
  std::vector<factorysim::RecordedRequest> PackageGets() const {
    std::vector<factorysim::RecordedRequest> out;
    for (auto& r : sim_->Requests()) {
      if (r.method == "GET" && r.path.starts_with("/packages/")) out.push_back(r);
    }
    return out;
  }

  void ExpectUnpacked(const Task& task) const {
    for (const auto& file : sim_->PackageFiles(task.ProductInfo.FileName)) {
      EXPECT_EQ(testing::ReadFile(platform::PathFromUtf8(task.SavePath) /
                                  platform::PathFromUtf8(file.path)),
                file.data)
          << file.path;
    }
  }

  static bool Exists(const fs::path& p) { return fs::exists(p); }
};

// Two orders of one customer folder may name the same package file, their
// addresses differing only in the target date; each keeps a file of its own
// (one would otherwise cut and delete the other's), found again in every run.
TEST(PackageTempPathTest, IsTheTasksOwnWithinItsFolder) {
  Task a;
  a.SavePath = "dl/王芳";
  a.ProductInfo.FileName = "A100__1_2.zip";
  a.URL = "http://h/packages/2026-03-09/A100__1_2.zip";
  Task b = a;
  b.URL = "http://h/packages/2026-03-10/A100__1_2.zip";
  Task evil = a;
  evil.ProductInfo.FileName = "../x\\y:z.zip";

  EXPECT_NE(PackageTempPath(a), PackageTempPath(b));
  EXPECT_EQ(PackageTempPath(a), PackageTempPath(Task(a)));
  for (const Task& t : {a, b, evil}) {
    const fs::path tmp = PackageTempPath(t);
    EXPECT_EQ(tmp.parent_path(), platform::PathFromUtf8(t.SavePath)) << tmp;
    EXPECT_EQ(tmp.extension(), ".tmp") << tmp;
  }
  EXPECT_TRUE(platform::Utf8FromPath(PackageTempPath(a).filename()).starts_with("A100__1_2.zip."));
}

void ExpectTimePrefixed(const std::string& msg, const std::string& rest) {
  static const std::regex prefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d: )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(msg, m, prefix)) << msg;
  EXPECT_EQ(msg.substr(m.length()), rest);
}

TEST_F(ResumeTest, ARetryAfterADropAsksForTheRestOrStartsOverWhenItCannot) {
  enum class Change { kNone, kNewETag, kNoRanges };
  struct Case {
    std::string name;
    Change change;
    bool resumes;
  };
  const std::vector<Case> cases = {
      {"same file, ranges served", Change::kNone, true},
      {"file rebuilt in between", Change::kNewETag, false},
      {"server without ranges", Change::kNoRanges, false},
  };
  Manager& m = Start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Task task = TaskFor(i);
    const std::int64_t size = PackageSize(task);
    const fs::path tmp = PackageTempPath(task);
    sim_->ClearFaults();
    sim_->ClearRequests();
    sim_->SetDropFraction(0.5);
    sim_->SetFault(Fault::kDropOnce);
    if (c.change == Change::kNoRanges) sim_->SetFault(Fault::kNoRanges);

    m.AddTask(task);
    EXPECT_TRUE(m.Wait());
    ASSERT_EQ(Get(task.URL).Status, kStatusError);
    const std::int64_t half = size / 2;
    // Only a part the server can continue is worth keeping.
    const bool kept = c.change != Change::kNoRanges;
    EXPECT_EQ(Exists(tmp), kept);
    EXPECT_EQ(Exists(ValidatorPath(tmp)), kept);
    if (kept) {
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(tmp)), half);
    }

    const std::string first_etag = sim_->PackageETag(task.ProductInfo.FileName);
    if (c.change == Change::kNewETag) sim_->ChangePackageETag(task.ProductInfo.FileName);
    ASSERT_TRUE(m.RetryTask(task.URL));
    EXPECT_TRUE(m.Wait());
    EXPECT_EQ(Get(task.URL).Status, kStatusDone);
    ExpectUnpacked(task);
    EXPECT_FALSE(Exists(tmp));
    EXPECT_FALSE(Exists(ValidatorPath(tmp)));

    const auto gets = PackageGets();
    ASSERT_EQ(gets.size(), 2U);
    EXPECT_EQ(gets[0].header("Range"), std::nullopt);
    if (kept) {
      EXPECT_EQ(gets[1].header("Range"), "bytes=" + std::to_string(half) + "-");
      EXPECT_EQ(gets[1].header("If-Range"), first_etag);
    } else {
      EXPECT_EQ(gets[1].header("Range"), std::nullopt);
    }
    EXPECT_EQ(gets[1].status, c.resumes ? 206 : 200);
    EXPECT_EQ(sim_->PackageBytesSent(), static_cast<std::uint64_t>(c.resumes ? size : half + size));
  }
}

// A kept part may hold bytes that never reached the disk (a power cut: zeros
// where data was). Put together with the rest, such a package is refused whole
// before any of its files reaches the customer folder, and fetched anew.
TEST_F(ResumeTest, AResumedPackageWithADamagedPartUnpacksNothingAndIsFetchedAgain) {
  Manager& m = Start();
  const Task task = TaskFor(0);
  const fs::path tmp = PackageTempPath(task);
  sim_->SetDropFraction(0.5);
  sim_->SetFault(Fault::kDropOnce);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  ASSERT_TRUE(Exists(tmp) && Exists(ValidatorPath(tmp)));
  std::string part = testing::ReadFile(tmp);
  ASSERT_GT(part.size(), 1024U);
  std::fill(part.end() - 512, part.end() - 64, '\0');
  testing::WriteFile(tmp, part);

  ASSERT_TRUE(m.RetryTask(task.URL));
  EXPECT_TRUE(m.Wait());
  const Task failed = Get(task.URL);
  ASSERT_EQ(failed.Status, kStatusError);
  EXPECT_NE(failed.ErrorMsg.find("无效的ZIP文件"), std::string::npos) << failed.ErrorMsg;
  EXPECT_TRUE(FilesUnder(task.SavePath).empty());
  EXPECT_FALSE(Exists(tmp));

  sim_->ClearFaults();
  ASSERT_TRUE(m.RetryTask(task.URL));
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(task.URL).Status, kStatusDone);
  ExpectUnpacked(task);
}

TEST_F(ResumeTest, ABodyThatStopsArrivingFailsAtTheStallLimitKeepsItsPartAndTheSweepResumesIt) {
  EXPECT_EQ(StallMessage(HttpSettings{}.stall_timeout), "下载停滞: 60秒未收到数据");
  http_.stall_timeout = std::chrono::milliseconds(300);
  sim_->SetFault(Fault::kStallMidBody);
  Manager& m = Start(1);
  const Task task = TaskFor(0);
  const std::int64_t size = PackageSize(task);
  const fs::path tmp = PackageTempPath(task);
  // A kept part must survive a power cut with its validator beside it.
  std::mutex synced_mu;
  std::vector<fs::path> synced;
  platform::SetSyncObserver([&](const fs::path& p) {
    std::lock_guard lock(synced_mu);
    synced.push_back(p.lexically_normal());
  });
  struct Reset {
    ~Reset() { platform::SetSyncObserver(nullptr); }
  } reset;
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task failed = Get(task.URL);
  EXPECT_EQ(failed.Status, kStatusError);
  ExpectTimePrefixed(failed.ErrorMsg, StallMessage(http_.stall_timeout));
  ASSERT_TRUE(Exists(tmp));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(tmp)), size / 2);
  EXPECT_TRUE(Exists(ValidatorPath(tmp)));
  {
    std::lock_guard lock(synced_mu);
    for (const fs::path& p : {tmp, ValidatorPath(tmp), tmp.parent_path()}) {
      EXPECT_NE(std::ranges::find(synced, p.lexically_normal()), synced.end()) << p;
    }
  }

  sim_->ClearFaults();
  sim_->ClearRequests();
  RunSweep();  // the hourly sweep retries failed tasks
  ASSERT_TRUE(testing::WaitFor([&] { return Get(task.URL).Status == kStatusDone; }));
  ExpectUnpacked(task);
  EXPECT_EQ(sim_->PackageBytesSent(), static_cast<std::uint64_t>(size - size / 2));
  EXPECT_FALSE(Exists(tmp));
  EXPECT_FALSE(Exists(ValidatorPath(tmp)));
}

TEST_F(ResumeTest, AKeptPartLeavesWithItsTaskWhenTheTaskIsDeletedOrExpires) {
  sim_->SetFault(Fault::kDropOnce);
  Manager& m = Start();
  const Task dropped = TaskFor(0);
  const fs::path tmp = PackageTempPath(dropped);
  m.AddTask(dropped);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(dropped.URL).Status, kStatusError);
  ASSERT_TRUE(Exists(tmp));
  ASSERT_TRUE(m.DelTask(dropped.URL));
  EXPECT_FALSE(Exists(tmp));
  EXPECT_FALSE(Exists(ValidatorPath(tmp)));

  // A finished task whose folder still holds a part (another run's) takes it
  // along when it expires.
  sim_->ClearFaults();
  const Task done = TaskFor(1);
  m.AddTask(done);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(done.URL).Status, kStatusDone);
  const fs::path stray = PackageTempPath(done);
  testing::WriteFile(stray, "part");
  ASSERT_TRUE(SaveValidator(stray, Validator{"\"v1\"", 100}));
  clock_->Set(clock_->Now() + std::chrono::days(3));
  RunSweep();
  EXPECT_FALSE(m.GetTask(done.URL));
  EXPECT_FALSE(Exists(stray));
  EXPECT_FALSE(Exists(ValidatorPath(stray)));
}

}  // namespace
}  // namespace quorvel::download
