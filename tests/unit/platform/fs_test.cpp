// Atomic file replacement: what a failure after the rename means for the caller.
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>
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

TEST(ReadWholeFileTest, ReadsEveryByteOfSmallAndHugePageSizedFiles) {
  testing::Sandbox box;
  // Sizes around the 2 MiB step where the buffer changes kind, and nothing at all.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097},
                                 (std::size_t{2} << 20) - 1, std::size_t{2} << 20,
                                 (std::size_t{5} << 20) + 3}) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) >> 3);
    const fs::path file = box / ("f" + std::to_string(size));
    testing::WriteFile(file, data);
    auto read = ReadWholeFile(file);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value()) << size;
    EXPECT_TRUE((*read)->view() == data) << size;
    FileBytes moved = std::move(**read);
    EXPECT_EQ(moved.view().size(), size);
  }
}

TEST(ReadWholeFileTest, AMissingFileIsNothingAFolderIsAnError) {
  testing::Sandbox box;
  auto missing = ReadWholeFile(box / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(ReadWholeFile(box.path()));
}

}  // namespace
}  // namespace quorvel::platform
