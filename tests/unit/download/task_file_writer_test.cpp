// The group-commit writer of the task file, driven with a producer the test controls.
#include "download/task_file_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "platform/fs.h"
#include "testing/testing.h"

namespace quorvel::download {
namespace {

/// The "list" is a counter of changes; a commit writes its value. A gate can
/// hold a commit inside the producer so that changes pile up meanwhile.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_ / "logs");
    logger_ = std::make_unique<logging::Logger>(box_ / "logs");
    writer_ = std::make_unique<TaskFileWriter>(
        File(),
        [this](const TaskFileWriter::Sink& sink) -> Result<void> {
          std::unique_lock lock(mu_);
          ++commits_;
          in_commit_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !held_; });
          in_commit_ = false;
          const std::string text = std::to_string(value_);
          lock.unlock();
          // Two pieces: the file is written as the producer hands them over.
          if (auto r = sink(text.substr(0, 1)); !r) return r;
          return sink(text.substr(1));
        },
        *logger_);
  }

  std::filesystem::path File() const { return box_ / "tmp" / "tasks.json"; }
  /// Changes the "list" and marks the change.
  std::uint64_t Change() {
    {
      std::lock_guard lock(mu_);
      ++value_;
    }
    return writer_->MarkChanged();
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    cv_.notify_all();
  }
  bool WaitInCommit() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_commit_; });
  }
  int commits() {
    std::lock_guard lock(mu_);
    return commits_;
  }

  testing::Sandbox box_;
  std::unique_ptr<logging::Logger> logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
  int commits_ = 0;
  bool held_ = false;
  bool in_commit_ = false;
  std::unique_ptr<TaskFileWriter> writer_;
};

TEST_F(WriterTest, NothingIsWrittenBeforeOpenAndEarlierChangesShareTheFirstCommit) {
  for (int i = 0; i < 5; ++i) Change();
  std::atomic<bool> waited{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(writer_->Flush());
    waited = true;
  });
  EXPECT_FALSE(testing::WaitFor([&] { return waited.load(); }, std::chrono::milliseconds(200)));
  EXPECT_FALSE(std::filesystem::exists(File()));
  writer_->Open();
  ASSERT_TRUE(testing::WaitFor([&] { return waited.load(); }));
  EXPECT_EQ(testing::ReadFile(File()), "5");
  EXPECT_EQ(commits(), 1);
  EXPECT_FALSE(std::filesystem::exists(writer_->temp_path()));
}

TEST_F(WriterTest, ChangesMadeDuringACommitShareTheNextOne) {
  writer_->Open();
  Hold(true);
  const auto first = Change();
  ASSERT_TRUE(WaitInCommit());
  // Twenty callers change the list while the first commit runs, and wait.
  std::vector<std::jthread> callers;
  std::atomic<int> marked{0}, ok{0};
  for (int i = 0; i < 20; ++i) {
    callers.emplace_back([&] {
      const auto change = Change();
      ++marked;
      ok += writer_->WaitCommitted(change).has_value();
    });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return marked.load() == 20; }));
  EXPECT_EQ(commits(), 1);
  Hold(false);
  EXPECT_TRUE(writer_->WaitCommitted(first));
  callers.clear();  // joins
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(commits(), 2);
  EXPECT_EQ(testing::ReadFile(File()), "21");
  EXPECT_TRUE(writer_->Flush());
}

// The list names every customer: its folder, its temporary (seen while the
// commit is held inside the producer) and the file are the owner's only.
TEST_F(WriterTest, TheListItsTemporaryAndItsFolderAreTheOwnersOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no mode bits";
#else
  using std::filesystem::perms;
  const auto open_to_others = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & (perms::group_all | perms::others_all);
  };
  writer_->Open();
  Hold(true);
  const auto change = Change();
  ASSERT_TRUE(WaitInCommit());
  EXPECT_EQ(open_to_others(File().parent_path()), perms::none);
  EXPECT_EQ(open_to_others(writer_->temp_path()), perms::none);
  Hold(false);
  ASSERT_TRUE(writer_->WaitCommitted(change));
  EXPECT_EQ(open_to_others(File()), perms::none);
#endif
}

TEST_F(WriterTest, AFailedCommitIsReportedToItsWaitersAndTheNextChangeWritesAgain) {
  writer_->Open();
  std::filesystem::create_directories(box_ / "tmp");
  testing::WriteFile(File(), "old");
  std::filesystem::create_directories(writer_->temp_path());  // the temporary name is taken
  auto failed = writer_->Commit();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("write temporary file failed"), std::string::npos)
      << failed.error().message;
  EXPECT_EQ(testing::ReadFile(File()), "old");

  std::filesystem::remove(writer_->temp_path());
  EXPECT_TRUE(writer_->Commit());
  EXPECT_EQ(testing::ReadFile(File()), std::to_string(value_));
}

// The list is on disk once renamed: a folder sync failing after that is the
// platform's warning, and the commit still counts.
TEST_F(WriterTest, AFolderSyncFailingAfterTheRenameIsReportedAndTheCommitCounts) {
  writer_->Open();
  std::vector<std::string> reported;
  platform::SetAfterRenameReporter([&](const Error& e) { reported.push_back(e.message); });
  platform::SetDirectorySyncForTesting([](const std::filesystem::path&) -> Result<void> {
    return Fail("sync: input/output error");
  });
  const auto committed = writer_->Commit();
  platform::SetDirectorySyncForTesting(nullptr);
  platform::SetAfterRenameReporter(nullptr);
  EXPECT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(testing::ReadFile(File()), std::to_string(value_));
  EXPECT_EQ(reported, std::vector<std::string>{"sync: input/output error"});
  EXPECT_FALSE(std::filesystem::exists(writer_->temp_path()));
}

// Nothing else may change after a failed commit (the intake's Wait on a quiet
// list): a flush must still write the list again, not repeat the old failure.
TEST_F(WriterTest, AFlushAfterAFailedCommitWritesAgain) {
  writer_->Open();
  std::filesystem::create_directories(writer_->temp_path());  // the temporary name is taken
  Change();
  ASSERT_FALSE(writer_->Flush());
  std::filesystem::remove(writer_->temp_path());
  EXPECT_TRUE(writer_->Flush());
  EXPECT_EQ(testing::ReadFile(File()), "1");
  const int written = commits();
  EXPECT_TRUE(writer_->Flush());
  EXPECT_EQ(commits(), written) << "nothing more to write once it is on disk";
}

TEST_F(WriterTest, ABlockedFileIsNeverReplaced) {
  std::filesystem::create_directories(box_ / "tmp");
  testing::WriteFile(File(), "kept");
  writer_->Open(Error("tasks file kept unchanged"));
  Change();
  auto r = writer_->Flush();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "tasks file kept unchanged");
  EXPECT_EQ(testing::ReadFile(File()), "kept");
  EXPECT_EQ(commits(), 0);
}

TEST_F(WriterTest, StopWritesWhatIsPendingAndLaterCommitsRunOnTheCaller) {
  writer_->Open();
  Hold(true);
  Change();
  ASSERT_TRUE(WaitInCommit());
  Change();  // pending behind the held commit
  std::jthread stopper([&] { writer_->Stop(); });
  Hold(false);
  stopper.join();
  EXPECT_EQ(testing::ReadFile(File()), "2");

  const auto after = Change();
  EXPECT_TRUE(writer_->WaitCommitted(after));
  EXPECT_EQ(testing::ReadFile(File()), "3");
}

}  // namespace
}  // namespace quorvel::download
