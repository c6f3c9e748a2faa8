// Atomic file replacement: how each way of ending a save leaves the file, and
// what a failure after the rename means for the caller.
#include "platform/fs.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <optional>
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

// Every way an AtomicFile can end leaves the old file or the new one whole,
// and never its temporary file.
TEST(AtomicFileTest, EachEndingLeavesTheOldOrTheNewFileAndNoTemporary) {
  enum class End { kCommit, kCommitUnlessPresent, kDestroy, kFailedWrite, kFailedRename };
  struct Case {
    const char* what;
    std::optional<std::string> before;  ///< the target's content; none: absent
    End end;
    std::optional<bool> committed;  ///< what Commit returns; none: it fails or is not called
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"replaces a file", "old", End::kCommit, true, "new"},
      {"creates a file", std::nullopt, End::kCommit, true, "new"},
      {"kNever keeps a file already there", "old", End::kCommitUnlessPresent, false, "old"},
      {"kNever creates a file", std::nullopt, End::kCommitUnlessPresent, true, "new"},
      {"destroyed without commit", "old", End::kDestroy, std::nullopt, "old"},
      {"a failed write is never committed", "old", End::kFailedWrite, std::nullopt, "old"},
      {"a failed rename", std::nullopt, End::kFailedRename, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::Sandbox dir;
    const fs::path target = dir / "tasks.json";
    if (c.before) testing::WriteFile(target, *c.before);
    // A folder in the target's place: no rename can replace it.
    if (c.end == End::kFailedRename) fs::create_directories(target / "in-the-way");
    std::optional<Result<bool>> committed;
    {
      auto file = AtomicFile::Create(target);
      ASSERT_TRUE(file) << file.error().message;
      EXPECT_EQ(file->temporary_path(), dir / "tasks.json.tmp");
      if (c.end == End::kFailedWrite) {
#ifdef _WIN32
        continue;  // the write is made to fail through a POSIX file size limit
#else
        // The process may write no file past 2 bytes for a moment: EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit tiny = saved;
        tiny.rlim_cur = 2;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
        const auto written = file->Write("new");
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_FALSE(written);
        EXPECT_FALSE(file->Write("more")) << "a write after a failed one";
#endif
      } else {
        ASSERT_TRUE(file->Write("ne"));
        ASSERT_TRUE(file->Write("w"));
      }
      if (c.end == End::kCommit || c.end == End::kFailedWrite || c.end == End::kFailedRename) {
        committed = file->Commit();
      } else if (c.end == End::kCommitUnlessPresent) {
        committed = file->Commit(AtomicFile::Replace::kNever);
      }
    }
    if (c.committed) {
      ASSERT_TRUE(committed && *committed) << (committed ? committed->error().message : "");
      EXPECT_EQ(**committed, *c.committed);
    } else if (committed) {
      EXPECT_FALSE(*committed);
    }
    if (c.after) {
      EXPECT_EQ(testing::ReadFile(target), *c.after);
    } else if (c.end == End::kFailedRename) {
      EXPECT_TRUE(fs::is_directory(target / "in-the-way"));
    }
    EXPECT_FALSE(fs::exists(dir / "tasks.json.tmp"));
  }
}

// The update hand-off writes under a unique name: one already taken is an
// error, and the file there is not touched.
TEST(AtomicFileTest, AFreshTemporaryNameIsNeverOverwritten) {
  testing::Sandbox dir;
  testing::WriteFile(dir / "kavupdate.tmp-7", "someone else's");
  auto file = AtomicFile::Create(
      dir / "kavupdate",
      {.permissions = 0644, .temporary = dir / "kavupdate.tmp-7", .fresh_temporary = true});
  EXPECT_FALSE(file);
  EXPECT_EQ(testing::ReadFile(dir / "kavupdate.tmp-7"), "someone else's");
  EXPECT_FALSE(fs::exists(dir / "kavupdate"));
}

TEST(AtomicFileTest, TheNewFileHasThePermissionsGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no mode bits";
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const unsigned permissions : {0600U, 0640U, 0755U}) {
    SCOPED_TRACE(permissions);
    testing::Sandbox dir;
    testing::WriteFile(dir / "token", "old");
    fs::permissions(dir / "token", fs::perms(0666));
    // A temporary a crash left, open to everyone: its mode must not reach the target.
    testing::WriteFile(dir / "token.tmp", "half");
    fs::permissions(dir / "token.tmp", fs::perms(0666));
    auto file = AtomicFile::Create(dir / "token", permissions);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write("secret"));
    ASSERT_TRUE(file->Commit());
    struct stat st {};
    ASSERT_EQ(::stat((dir / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, permissions & ~mask);
  }
#endif
}

#ifndef _WIN32
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

TEST(OwnerOnlyTest, NewFoldersTakeThePermissionsGiven) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows folders take their parent's access list";
#else
  const mode_t mask = ::umask(022);
  testing::Sandbox dir;
  const bool made = CreateDirectoriesDurably(dir / "runtime" / "logs", 0700).has_value();
  const bool again = CreateDirectoriesDurably(dir / "runtime" / "logs", 0700).has_value();
  ::umask(mask);
  ASSERT_TRUE(made);
  EXPECT_TRUE(again);  // a folder already there is no error
  EXPECT_EQ(ModeOf(dir / "runtime"), 0700U);
  EXPECT_EQ(ModeOf(dir / "runtime" / "logs"), 0700U);
#endif
}

// What an older version left open to every account, with a link out of the
// tree that must not be followed and a photo folder beside it.
TEST(OwnerOnlyTest, RestrictToOwnerClosesATreeToGroupAndOthersOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files carry no mode bits";
#else
  testing::Sandbox dir;
  const fs::path runtime = dir / "runtime";
  fs::create_directories(runtime / "tmp" / "deep");
  fs::create_directories(dir / "downloads");
  testing::WriteFile(runtime / "tmp" / "tasks.json", "[]");
  testing::WriteFile(runtime / "tmp" / "deep" / "update.ini", "x");
  testing::WriteFile(runtime / "tmp" / "updater", "#!/bin/sh\n");
  testing::WriteFile(dir / "downloads" / "photo.jpg", "jpeg");
  fs::create_symlink(dir / "downloads" / "photo.jpg", runtime / "tmp" / "link");
  fs::create_directory_symlink(dir / "downloads", runtime / "tmp" / "folder-link");
  const struct {
    fs::path path;
    mode_t before;
    mode_t after;
  } cases[] = {
      {runtime, 0755, 0700},
      {runtime / "tmp", 02775, 0700},
      {runtime / "tmp" / "deep", 0751, 0700},
      {runtime / "tmp" / "tasks.json", 0644, 0600},
      {runtime / "tmp" / "deep" / "update.ini", 0666, 0600},
      {runtime / "tmp" / "updater", 0755, 0700},
      {dir / "downloads", 0775, 0775},
      {dir / "downloads" / "photo.jpg", 0664, 0664},
  };
  for (const auto& c : cases) fs::permissions(c.path, fs::perms(c.before));

  ASSERT_TRUE(RestrictToOwner(runtime));
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.after) << c.path;
  EXPECT_TRUE(RestrictToOwner(runtime));  // nothing left to do
  EXPECT_TRUE(RestrictToOwner(dir / "missing"));
#endif
}

TEST(ReadWholeFileTest, ReadsEveryByteOfSmallAndHugePageSizedFiles) {
  testing::Sandbox box;
  // Sizes around the 2 MiB step where the buffer changes kind, and nothing at all.
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4097}, (std::size_t{2} << 20) - 1,
        std::size_t{2} << 20, (std::size_t{5} << 20) + 3}) {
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
