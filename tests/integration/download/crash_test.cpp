// A manager process killed with SIGKILL in the middle of its downloads loses no
// task and, once restarted, completes every download, continuing the parts it
// had received instead of fetching them again.
#include <gtest/gtest.h>

#include "download/resume.h"
#include "download/task_file.h"
#include "download_fixture.h"
#include "platform/utf8_path.h"
#include "testing/child_process.h"

namespace quorvel::download {
namespace {

TEST_F(DownloadTest, AKilledProcessLosesNoTaskAndFinishesEverythingAfterRestart) {
  // One line per task with five tab-separated fields, which is how the tasks reach the child
  // process.
  std::string list;
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    tasks.push_back(TaskFor(i, "c" + std::to_string(i)));
    const Task& t = tasks.back();
    list += t.URL + "\t" + t.SavePath + "\t" + t.ProductInfo.FileName + "\t" +
            std::to_string(t.ProductInfo.ID) + "\t" + t.FactoryDomain + "\n";
  }
  // Both runs get the same list, so the restarted process is handed tasks it already has on file.
  // The size check at the end shows that none is doubled.
  testing::WriteFile(box_ / "list.txt", list);
  const std::vector<std::string> argv = {QUORVEL_MANAGER_CHILD, box_.path().string(),
                                         (box_ / "list.txt").string()};
  testing::ChildProcess::Options options;
  options.output_dir = box_ / "out1";
  std::filesystem::create_directories(options.output_dir);

  // Set before the child starts: stalled bodies keep the downloads unfinished long enough to be
  // caught halfway.
  sim_->SetFault(factorysim::Fault::kStallMidBody);
  {
    testing::ChildProcess child(argv, options);
    // Killed once every task is on file and some are half received.
    ASSERT_TRUE(testing::WaitFor(
        [&] {
          // The child may not have written the file yet, so a failed decode means another try, not
          // a failed test.
          auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
          if (!saved || saved->size() != tasks.size()) return false;
          int downloading = 0;
          for (const auto& t : *saved) downloading += t.Status == kStatusDownloading;
          std::uint64_t received = 0;
          for (const auto& t : tasks) {
            std::error_code ec;
            // A part may not exist yet. On error file_size returns the largest possible value, so
            // n counts only when ec is clear.
            const auto n = std::filesystem::file_size(PackageTempPath(t), ec);
            if (!ec) received += n;
          }
          return downloading > 0 && received > 0;
        },
        std::chrono::seconds(30)))  // a process start under Wine can take seconds
        << "running: " << child.Running() << "\n"
        << child.Stdout() << child.Stderr() << "\n"
        << testing::ReadFile(TasksFile());
    child.Kill();
    // Once the process is gone the parts can no longer grow, so the sizes measured below are
    // final.
    EXPECT_TRUE(child.Wait().has_value());
  }
  sim_->ClearFaults();
  // What the restart should not fetch again: the parts on disk with their validators.
  std::uint64_t whole = 0;
  // A part without its validator is not counted: it is expected to be fetched again from the
  // start.
  std::uint64_t kept = 0;
  for (const auto& t : tasks) {
    whole += std::filesystem::file_size(*sim_->PackageArchive(t.ProductInfo.FileName));
    const auto tmp = PackageTempPath(t);
    std::error_code ec;
    const auto n = std::filesystem::file_size(tmp, ec);
    if (!ec && std::filesystem::exists(ValidatorPath(tmp))) kept += n;
  }
  // With nothing kept, the byte count below would also hold for a restart that fetches everything
  // anew.
  ASSERT_GT(kept, 0U);
  // The Range headers counted below must come from the second run alone.
  sim_->ClearRequests();

  // A separate folder, so that "done" can only come from the second run.
  options.output_dir = box_ / "out2";
  std::filesystem::create_directories(options.output_dir);
  testing::ChildProcess again(argv, options);
  const auto status = again.Wait(std::chrono::seconds(60));
  ASSERT_EQ(status, 0) << again.Stderr();
  EXPECT_NE(again.Stdout().find("done"), std::string::npos);

  // Exact in both directions: with 400 bytes in all and 90 kept, 310 must be sent. More means a
  // part was fetched again, less that something was skipped.
  EXPECT_EQ(sim_->PackageBytesSent(), whole - kept);
  int ranged = 0;
  for (const auto& r : sim_->Requests()) ranged += r.header("Range").has_value();
  EXPECT_GT(ranged, 0);

  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), tasks.size());
  for (const auto& t : *saved) EXPECT_EQ(t.Status, kStatusDone) << t.URL;
  for (const auto& t : tasks) {
    // Comparing contents catches a part continued at the wrong offset, which the status alone
    // would not show.
    for (const auto& file : sim_->PackageFiles(t.ProductInfo.FileName)) {
      EXPECT_EQ(
          testing::ReadFile(platform::PathFromUtf8(t.SavePath) / platform::PathFromUtf8(file.path)),
          file.data);
    }
    for (const auto& f : FilesUnder(t.SavePath)) {
      EXPECT_NE(f.extension(), ".tmp") << f;
      EXPECT_NE(f.extension(), ".validator") << f;
    }
  }
}

}  // namespace
}  // namespace quorvel::download
