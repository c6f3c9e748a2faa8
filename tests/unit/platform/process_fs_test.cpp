// Starting programs and replacing files, checked on each platform with its own
// programs: the same expectations hold for the POSIX and the Windows layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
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
  ASSERT_TRUE(ReplaceFile(box / "new.tmp", box / "target.json"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(box / "new.tmp"));

  ASSERT_TRUE(WriteFileAtomically(box / "target.json", "newer", box / "target.json.tmp"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "newer");
  EXPECT_FALSE(std::filesystem::exists(box / "target.json.tmp"));
  EXPECT_FALSE(ReplaceFile(box / "missing.tmp", box / "target.json"));
  EXPECT_EQ(testing::ReadFile(box / "target.json"), "newer");
}

}  // namespace
}  // namespace quorvel::platform
