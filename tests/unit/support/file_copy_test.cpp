/*
 * Runs the file helpers against real files, mostly in the fixture's sandbox, and reads the results
 * back from disk. The copy and move tests look at what the target holds and at what became of the
 * source. Failures come back as a result that tests false, so a refused call is checked together
 * with the files it must leave alone.
 */
#include "support/file_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "archive_fixture.h"
#include "testing/testing.h"

namespace quorvel::support {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using FileCopyTest = ArchiveTest;

TEST_F(FileCopyTest, CreateFileMakesParentsAndTruncates) {
  const fs::path path = sandbox_ / "x" / "y" / "f.txt";
  WriteFile(path, "old content that is long");
  auto file = createFile(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write("new"));
  ASSERT_TRUE(file->Close());
  EXPECT_EQ(ReadFile(path), "new");
  ASSERT_TRUE(createFile(sandbox_ / "p" / "q" / "g.txt"));
  EXPECT_TRUE(fs::is_regular_file(sandbox_ / "p" / "q" / "g.txt"));
}

TEST_F(FileCopyTest, CopyFileLeavesExactlyTheSourceBytes) {
  const std::string data = Noise(150 * 1024);
  const auto src = Put("src.bin", data);
  // The old target is 400 KiB against 150 KiB of source, so a copy that failed to truncate would
  // leave a tail of z behind.
  const auto dst = Put("dst.bin", std::string(400 * 1024, 'z'));
  ASSERT_TRUE(CopyFile(src, dst));
  EXPECT_EQ(ReadFile(dst), data);
  EXPECT_EQ(ReadFile(src), data);
}

TEST_F(FileCopyTest, CopyFileRefusesIrregularSourcesAndItself) {
  fs::create_directory(sandbox_ / "folder");
  const auto folder = CopyFile(sandbox_ / "folder", sandbox_ / "out");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, (sandbox_ / "folder").string() + " is not a regular file");

  const auto src = Put("self.txt", "precious");
  EXPECT_FALSE(CopyFile(src, src));
  EXPECT_EQ(ReadFile(src), "precious");

  EXPECT_FALSE(CopyFile(sandbox_ / "missing", sandbox_ / "out"));
  EXPECT_FALSE(fs::exists(sandbox_ / "out"));
}

TEST_F(FileCopyTest, CutFileRenamesOverAnExistingTarget) {
  const auto src = Put("a.txt", "moved");
  const auto dst = Put("b.txt", "old");
  ASSERT_TRUE(CutFile(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadFile(dst), "moved");
  // src is gone after the first move; the failed second call must not cost the target its content.
  EXPECT_FALSE(CutFile(src, dst));
  EXPECT_EQ(ReadFile(dst), "moved");
}

TEST_F(FileCopyTest, CutFileCopiesAndDeletesAcrossVolumes) {
  const fs::path other_volume = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(other_volume, ec)) GTEST_SKIP() << "no " << other_volume;
  const fs::path src = other_volume / ("quorvel-cut-" + sandbox_.path().filename().string());
  WriteFile(src, "across");
  fs::rename(src, sandbox_ / "probe", ec);
  // A rename works only within one volume. If the probe succeeds, src has already moved into the
  // sandbox and CutFile would not need its copying path, so the test is skipped.
  if (!ec) {
    GTEST_SKIP() << other_volume << " is on the same volume as " << sandbox_.path();
  }
  const auto result = CutFile(src, sandbox_ / "dst.txt");
  fs::remove(src, ec);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(ReadFile(sandbox_ / "dst.txt"), "across");
  EXPECT_FALSE(fs::exists(src));
}

}  // namespace
}  // namespace quorvel::support
