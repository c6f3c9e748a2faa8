// Starting programs and replacing files, checked on each platform with its own
// programs: the same expectations hold for the POSIX and the Windows layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"
#include "testing/testing.h"

namespace quorvel::platform {
namespace {

#ifdef _WIN32
const std::vector<std::string> kExitThree{"cmd", "/c", "exit 3"};
const std::vector<std::string> kSayHello{"cmd", "/c", "echo hello&& echo oops 1>&2"};
const std::string kMissing = R"(C:\no\such\program.exe)";
#else
const std::vector<std::string> kExitThree{"/bin/sh", "-c", "exit 3"};
const std::vector<std::string> kSayHello{"/bin/sh", "-c", "echo hello; echo oops >&2"};
const std::string kMissing = "/no/such/program";
#endif

TEST(ProcessTest, RunAndWaitReturnsTheExitStatus) {
  EXPECT_EQ(RunAndWait(kExitThree), 3);
  const auto missing = RunAndWait({kMissing});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find(kMissing), std::string::npos) << missing.error().message;
}

TEST(ProcessTest, RunAndCaptureCollectsOutputAndErrors) {
  const auto run = RunAndCapture(kSayHello);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->status, 0);
  EXPECT_NE(run->output.find("hello"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("oops"), std::string::npos) << run->output;
  EXPECT_FALSE(RunAndCapture({kMissing}));
}

TEST(ReplaceFileTest, ReplacesAnExistingTargetWhole) {
  const testing::Sandbox box;
  testing::WriteFile(box / "new.tmp", "new");
  testing::WriteFile(box / "target.json", "an older and longer content");
  ASSERT_TRUE(RenameReplacing(box / "new.tmp", box / "target.json"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(box / "new.tmp"));

  ASSERT_TRUE(WriteFileAtomically(box / "target.json", "newer", box / "target.json.tmp"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "newer");
  EXPECT_FALSE(std::filesystem::exists(box / "target.json.tmp"));
  EXPECT_FALSE(RenameReplacing(box / "missing.tmp", box / "target.json"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "newer");
}

// A virus scanner, a backup or an editor that has the target open for a moment
// must not make a save fail; one that keeps holding it makes the save fail
// cleanly, with both files as they were.
TEST(ReplaceFileTest, ATargetHeldOpenForAMomentIsStillReplaced) {
  using namespace std::chrono_literals;
  const testing::Sandbox box;
  testing::WriteFile(box / "new.tmp", "new");
  testing::WriteFile(box / "target.json", "old");
  std::optional<std::ifstream> reader(std::in_place, box / "target.json", std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::atomic<bool> replacing{false};
  std::optional<Result<void>> replaced;
  std::jthread saver([&] {
    replacing = true;
    replaced = RenameReplacing(box / "new.tmp", box / "target.json");
  });
  ASSERT_TRUE(testing::WaitFor([&] { return replacing.load(); }));
  std::this_thread::sleep_for(100ms);  // how long the reader keeps the file
  reader.reset();
  saver.join();
  ASSERT_TRUE(*replaced) << replaced->error().message;
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(box / "new.tmp"));

#ifdef _WIN32  // elsewhere an open file never stands in a rename's way
  testing::WriteFile(box / "newer.tmp", "newer");
  const std::ifstream holder(box / "target.json", std::ios::binary);
  ASSERT_TRUE(holder.is_open());
  EXPECT_FALSE(RenameReplacing(box / "newer.tmp", box / "target.json"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "new");
  EXPECT_EQ(testing::ReadFile(box / "newer.tmp"), "newer");
#endif
}

TEST(RemoveFileTest, RemovesAFileAndAMissingOneIsNoError) {
  const testing::Sandbox box;
  testing::WriteFile(box / "part.zip.tmp", "part");
  ASSERT_TRUE(RemoveFile(box / "part.zip.tmp"));
  EXPECT_FALSE(std::filesystem::exists(box / "part.zip.tmp"));
  EXPECT_TRUE(RemoveFile(box / "part.zip.tmp"));
  EXPECT_TRUE(RemoveFile(box / "no-such-folder" / "part.zip.tmp"));
  std::filesystem::create_directories(box / "folder" / "inside");
  EXPECT_FALSE(RemoveFile(box / "folder")) << "only files are removed";
}

// A download's part that a scanner opens just as the download gives up must
// still go, as a rename waits for it; one held for good fails cleanly.
TEST(RemoveFileTest, AFileHeldOpenForAMomentIsStillRemoved) {
  using namespace std::chrono_literals;
  const testing::Sandbox box;
  testing::WriteFile(box / "part.zip.tmp", "part");
  std::optional<std::ifstream> reader(std::in_place, box / "part.zip.tmp", std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::atomic<bool> removing{false};
  std::optional<Result<void>> removed;
  std::jthread remover([&] {
    removing = true;
    removed = RemoveFile(box / "part.zip.tmp");
  });
  ASSERT_TRUE(testing::WaitFor([&] { return removing.load(); }));
  std::this_thread::sleep_for(100ms);  // how long the reader keeps the file
  reader.reset();
  remover.join();
  ASSERT_TRUE(*removed) << removed->error().message;
  EXPECT_FALSE(std::filesystem::exists(box / "part.zip.tmp"));

#ifdef _WIN32  // elsewhere an open file never stands in a removal's way
  testing::WriteFile(box / "held.tmp", "held");
  const std::ifstream holder(box / "held.tmp", std::ios::binary);
  ASSERT_TRUE(holder.is_open());
  EXPECT_FALSE(RemoveFile(box / "held.tmp"));
  EXPECT_EQ(testing::ReadFile(box / "held.tmp"), "held");
#endif
}

}  // namespace
}  // namespace quorvel::platform
