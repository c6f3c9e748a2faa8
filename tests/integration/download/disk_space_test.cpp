// The free-space rule of the worker on real volumes: a package that would leave
// less than the reserve free is refused before anything is written, and the
// hourly sweep gets it once space has been freed.
#include "support/disk_space.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "download_fixture.h"
#include "platform/disk.h"
#include "platform/process.h"
#include "small_volume.h"
#include "testing/crafted_zip.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;

/// The text after the worker's "MM-DD hh:mm:ss: " prefix.
std::string WithoutTime(const std::string& msg) {
  const auto at = msg.find(": ");
  return at == std::string::npos ? msg : msg.substr(at + 2);
}

TEST_F(DownloadTest, APackageLargerThanTheFreeSpaceFailsLeavesNothingAndTheSweepRetriesIt) {
  std::string why_not;
  const auto small = testing::SmallVolume::Make(box_ / "small", 2 << 20, why_not);
  if (!small) GTEST_SKIP() << why_not;
  const auto volume = small->path();

  Task task = TaskFor(0);
  task.SavePath = (volume / "customer").string();
  auto archive = sim_->PackageArchive(task.ProductInfo.FileName);
  ASSERT_TRUE(archive);
  const std::uint64_t size = fs::file_size(*archive);
  disk_reserve_ = 64 * 1024;

  // Leave a little less than the package and the reserve need.
  const auto free = platform::FreeDiskSpace(volume);
  ASSERT_TRUE(free);
  ASSERT_GT(*free, 3 * size + disk_reserve_) << "the package is too large for this volume";
  const auto filler = volume / "filler";
  testing::WriteFile(filler, std::string(*free - size - disk_reserve_ + 8192, 'x'));
  const auto left = platform::FreeDiskSpace(volume);
  ASSERT_TRUE(left);

  Manager& m = Start();
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task failed = Get(task.URL);
  EXPECT_EQ(failed.Status, kStatusError);
  EXPECT_EQ(WithoutTime(failed.ErrorMsg), "磁盘空间不足: 需要 " +
                                              support::FormatByteSize(size + disk_reserve_) +
                                              ", 可用 " + support::FormatByteSize(*left));
  EXPECT_NE(failed.ErrorMsg, WithoutTime(failed.ErrorMsg)) << "the time prefix is missing";
  EXPECT_TRUE(FilesUnder(task.SavePath).empty());

  fs::remove(filler);
  RunSweep();
  // The sweep's retries run beside the intake, so Wait leaves them out.
  EXPECT_TRUE(testing::WaitFor([&] { return Get(task.URL).Status == kStatusDone; }));
  const Task retried = Get(task.URL);
  EXPECT_EQ(retried.Status, kStatusDone) << retried.ErrorMsg;
  for (const auto& file : sim_->PackageFiles(task.ProductInfo.FileName)) {
    EXPECT_TRUE(
        fs::exists(platform::PathFromUtf8(task.SavePath) / platform::PathFromUtf8(file.path)))
        << file.path;
  }
  manager_->Stop();
}

// A body without a length announces nothing to check at its head: it is
// checked again as it grows, and stops before it eats into the reserve.
TEST_F(DownloadTest, ABodyWithoutALengthStopsBeforeItEatsIntoTheReserve) {
  Task task = TaskFor(0);
  auto archive = sim_->PackageArchive(task.ProductInfo.FileName);
  ASSERT_TRUE(archive);
  const std::uint64_t size = fs::file_size(*archive);
  disk_reserve_ = 1 << 20;
  free_space_ = [&](const fs::path&) {
    return std::optional<std::uint64_t>(disk_reserve_ + size / 2);
  };
  std::atomic<bool> verified{false};
  phase_observer_ = [&](const std::string&, Phase phase) {
    if (phase == Phase::kVerify) verified = true;
  };
  sim_->SetFault(factorysim::Fault::kNoContentLength);

  Manager& m = Start(1);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task failed = Get(task.URL);
  EXPECT_EQ(failed.Status, kStatusError);
  EXPECT_EQ(WithoutTime(failed.ErrorMsg).rfind("磁盘空间不足: 需要 ", 0), 0U) << failed.ErrorMsg;
  EXPECT_FALSE(verified) << "the whole body was received first";
  EXPECT_TRUE(FilesUnder(task.SavePath).empty());
}

TEST_F(DownloadTest, AnArchiveDeclaringMoreThanTheVolumeHoldsIsRefusedBeforeUnpacking) {
  constexpr std::uint64_t kPiB = std::uint64_t{1} << 50;
  const std::string bomb = testing::CraftZip(
      {{.name = "a.bin", .declared_size = kPiB}, {.name = "b.bin", .declared_size = kPiB}});
  httplib::Server server;
  server.Get("/bomb.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bomb, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitFor([&] { return server.is_running(); }));
  struct StopServer {
    httplib::Server& server;
    ~StopServer() { server.stop(); }
  } stop_at_end{server};

  Manager& m = Start(1);
  Task task = TaskFor(0, "bomb");
  task.URL = "http://127.0.0.1:" + std::to_string(port) + "/bomb.zip";
  task.ProductInfo.FileName = "bomb.zip";
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  EXPECT_EQ(WithoutTime(got.ErrorMsg).rfind("磁盘空间不足: 需要 2.0 PB, 可用 ", 0), 0U)
      << got.ErrorMsg;
  EXPECT_TRUE(FilesUnder(task.SavePath).empty());
}

}  // namespace
}  // namespace quorvel::download
