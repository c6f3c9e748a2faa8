// Atomic file replacement: what a failure after the rename means for the caller.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/testing.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

Result<void> FailingSync(const fs::path& dir) {
  return Fail(Error("sync " + dir.string() + ": input/output error", 5));
}

// Installs the failing folder sync and collects what is reported; undoes both.
class FolderSyncFault {
 public:
  FolderSyncFault() {
    SetDirectorySyncForTesting(&FailingSync);
    SetAfterRenameReporter([this](const Error& e) { reported.push_back(e.message); });
  }
  ~FolderSyncFault() {
    SetDirectorySyncForTesting(nullptr);
    SetAfterRenameReporter(nullptr);
  }
  FolderSyncFault(const FolderSyncFault&) = delete;
  FolderSyncFault& operator=(const FolderSyncFault&) = delete;
  std::vector<std::string> reported;
};

TEST(WriteFileAtomicallyTest, AFailedFolderSyncAfterTheRenameIsReportedNotReturned) {
  testing::Sandbox dir;
  testing::WriteFile(dir / "settings.json", "old");
  FolderSyncFault fault;
  auto written = WriteFileAtomically(dir / "settings.json", "new", dir / "settings.json.tmp");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(testing::ReadFile(dir / "settings.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  ASSERT_EQ(fault.reported.size(), 1u);
  EXPECT_NE(fault.reported[0].find("input/output error"), std::string::npos);
}

TEST(WriteFileAtomicallyTest, AFailureBeforeTheRenameFailsAndKeepsTheOldFile) {
  testing::Sandbox dir;
  testing::WriteFile(dir / "settings.json", "old");
  fs::create_directories(dir / "settings.json.tmp" / "in-the-way");
  FolderSyncFault fault;
  auto written = WriteFileAtomically(dir / "settings.json", "new", dir / "settings.json.tmp");
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(testing::ReadFile(dir / "settings.json"), "old");
  EXPECT_TRUE(fault.reported.empty());
}

TEST(WriteFileAtomicallyTest, WithoutAFaultNothingIsReported) {
  testing::Sandbox dir;
  std::vector<std::string> reported;
  SetAfterRenameReporter([&](const Error& e) { reported.push_back(e.message); });
  EXPECT_TRUE(WriteFileAtomically(dir / "a.json", "x", dir / "a.json.tmp").has_value());
  SetAfterRenameReporter(nullptr);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(testing::ReadFile(dir / "a.json"), "x");
}

}  // namespace
}  // namespace quorvel::platform
