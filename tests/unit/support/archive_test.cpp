/*
 * Checks ZIP and tar.gz unpacking from end to end. Most tests build an archive in memory, write it
 * into the fixture's sandbox, run an unpacking, validating or size-summing function on it, and
 * then look at the resulting tree, contents, permissions or error message. Unzip and UnGzip report
 * a name that leads outside the destination as an error, while ExtractZip can be told to skip it.
 * Some tests change state of the whole process (the sync observer, the umask, the descriptor
 * limit) and put it back through small guard objects, so an early return from a failed assertion
 * restores it too.
 */
#include "support/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixture.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/thread_locale.h"
#include "platform/utf8_path.h"
#include "testing/crafted_zip.h"
#include "testing/testing.h"

namespace quorvel::support {
namespace {

using testing::ReadFile;
using testing::Sandbox;
using testing::WriteFile;

// One member of a test archive. `mode` carries the file type and permission bits
// (AE_IFREG | 0644 ...); for links `data` is the link target.
struct Member {
  std::string name;
  std::string data;
  // A mode given explicitly must include the type bits. BuildArchive compares them with AE_IFMT,
  // so a bare 0444 would count as neither file nor link and its data would not be written.
  unsigned mode = AE_IFREG | 0644;
};

Member Folder(std::string name) { return {std::move(name), "", AE_IFDIR | 0755}; }
Member Symlink(std::string name, std::string target) {
  return {std::move(name), std::move(target), AE_IFLNK | 0777};
}

// Both tar kinds use the same format and differ in the gzip filter. kTar leaves the stream
// uncompressed, so a test can change bytes at known places and pass it to Gzip afterwards.
enum class Kind { kZip, kTar, kTarGz };

// Builds an archive with libarchive's writer, in memory.
std::string BuildArchive(Kind kind, const std::vector<Member>& members) {
  // libarchive converts entry names through the thread's locale, so a name such as the Chinese one
  // below needs a UTF-8 locale until the last header is written.
  const platform::ScopedUtf8Locale utf8;
  archive* a = archive_write_new();
  if (kind == Kind::kZip) {
    archive_write_set_format_zip(a);
  } else {
    // This format adds pax extension records just where a plain ustar header cannot hold an entry.
    // Short names therefore stand at the very start of their header, which the damaged-tar test
    // relies on.
    archive_write_set_format_pax_restricted(a);
    if (kind == Kind::kTarGz) archive_write_add_filter_gzip(a);
  }
  // A last block of 1 byte means no padding: the archive ends at its last real byte, so cutting a
  // few bytes off the end damages real content.
  archive_write_set_bytes_in_last_block(a, 1);
  // The fixed 4 MiB buffer is the upper bound for a test archive. The largest payload here is 300
  // KiB of noise; an archive that outgrew the buffer would fail the write checks below.
  std::vector<char> buffer(4 << 20);
  std::size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_set_mode(e, m.mode);
    // The type bits overlap (a link is 0120000, a regular file 0100000), so they are masked and
    // compared as a whole. Testing for the AE_IFREG bit alone would take links for files.
    const bool link = (m.mode & AE_IFMT) == AE_IFLNK;
    if (link) archive_entry_copy_symlink(e, m.data.c_str());
    const bool regular = (m.mode & AE_IFMT) == AE_IFREG;
    // The size belongs to the header and has to be set before it is written. Folders, devices and
    // links get 0, a link's target having been handed over separately above.
    archive_entry_set_size(e, regular ? static_cast<la_int64_t>(m.data.size()) : 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (regular && !m.data.empty()) {
      EXPECT_EQ(archive_write_data(a, m.data.data(), m.data.size()),
                static_cast<la_ssize_t>(m.data.size()));
    }
    archive_entry_free(e);
  }
  // Closing writes the ZIP directory or the tar end and flushes the gzip filter, so `used` has its
  // final value from here on.
  EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
  // The length is passed along because archives contain zero bytes, at which a plain C string
  // would end.
  return {buffer.data(), used};
}

// Gzip of arbitrary bytes (for a tar stream altered before compression).
std::string Gzip(const std::string& data) {
  archive* a = archive_write_new();
  // The raw format stores the content of one regular entry without any header of its own, so with
  // the gzip filter the output is simply `data` compressed.
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  // Data that does not compress comes out slightly larger than it went in, and gzip adds a header
  // and a trailer; the extra 4096 bytes leave room for that with the small inputs used here.
  std::vector<char> buffer(data.size() + 4096);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return {buffer.data(), used};
}

// ---- ZIP ------------------------------------------------------------------

TEST_F(ArchiveTest, UnzipCreatesFilesAndTheirFoldersInDirectoryOrder) {
  // Noise hardly compresses and has a fixed seed, so the entry stays large inside the archive and
  // has the same bytes in each run.
  const std::string big = Noise(300 * 1024);  // larger than any copy buffer
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {
                                                             {"a/b/c.txt", "deep"},
                                                             Folder("empty/"),
                                                             {"big.bin", big},
                                                             {"top.txt", "top"},
                                                         }));
  ASSERT_TRUE(ValidateZip(zip));
  const auto result = Unzip(zip, dest() / "");
  ASSERT_TRUE(result) << result.error().message;  // a trailing separator is fine
  // The folders "a/" and "a/b/" have no entries of their own and must come from the file's name,
  // while "empty/" exists because of its folder entry.
  EXPECT_EQ(ListTree(dest()), (Names{"a/", "a/b/", "a/b/c.txt", "big.bin", "empty/", "top.txt"}));
  EXPECT_EQ(ReadFile(dest() / "a/b/c.txt"), "deep");
  EXPECT_EQ(ReadFile(dest() / "big.bin"), big);
}

TEST_F(ArchiveTest, UnzipTwiceOverwritesFilesIncludingReadOnlyOnes) {
  const auto zip = Put(
      "p.zip", BuildArchive(Kind::kZip, {{"ro.txt", "new", AE_IFREG | 0444}, {"rw.txt", "new"}}));
  // The old content is longer than "new", so writing over it without truncating would leave a
  // visible tail.
  WriteFile(dest() / "rw.txt", "an older and longer content");
  WriteFile(dest() / "keep.txt", "not in the archive");
  ASSERT_TRUE(Unzip(zip, dest()));
#ifdef _WIN32
  // Windows files keep no mode from the archive: the read-only attribute a user
  // may have set is what stands in the way there.
  fs::permissions(dest() / "ro.txt",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
#endif
  // This time ro.txt already exists without write permission, and a normal user could not simply
  // open it for writing.
  const auto second = Unzip(zip, dest());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(ReadFile(dest() / "ro.txt"), "new");
  EXPECT_EQ(ReadFile(dest() / "rw.txt"), "new");
  EXPECT_EQ(ReadFile(dest() / "keep.txt"), "not in the archive");
#ifndef _WIN32
  // The replaced file must carry the entry's 0444 again; making it writable for the overwrite may
  // not show in the result.
  const auto perms = fs::status(dest() / "ro.txt").permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none);
#endif
}

// Photos marked read-only on Windows arrive as 0444 entries; 0000 happens too.
// A normal user (no root to bypass modes) must still unpack them byte-exact and
// get every file to stable storage, also past the number kept open at once.
TEST_F(ArchiveTest, ReadOnlyEntriesUnpackSyncedForANormalUser) {
  // The folder is recorded without write permission and comes before its files. Applying 0555 as
  // soon as it is created would keep a normal user from putting a.jpg and b.jpg into it.
  std::vector<Member> members = {{"ro/", "", AE_IFDIR | 0555},
                                 {"ro/a.jpg", "read only", AE_IFREG | 0444},
                                 {"ro/b.jpg", "no access", AE_IFREG | 0000},
                                 {"c.jpg", "ordinary", AE_IFREG | 0644}};
  // Together with the three files above this makes 73 regular files, more than the 64 that the
  // descriptor test below reckons for one unpack.
  for (int i = 0; i < 70; ++i) {
    members.push_back({"many/" + std::to_string(i) + ".jpg", std::to_string(i), AE_IFREG | 0444});
  }
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, members));
  std::set<fs::path> synced;
  platform::SetSyncObserver([&](const fs::path& p) { synced.insert(p.lexically_normal()); });
  struct Reset {
    // Declared after `synced`, so it is destroyed first: the observer is gone before the set it
    // refers to.
    ~Reset() { platform::SetSyncObserver(nullptr); }
  } reset;

  const auto unpacked = ExtractZip(zip, dest(), OutsidePolicy::kSkip, Durability::kSynced);
  ASSERT_TRUE(unpacked) << unpacked.error().message;
  for (const Member& m : members) {
    if ((m.mode & AE_IFMT) != AE_IFREG) continue;
    // Both sides of the lookup are normalized, since the set compares paths by their spelling and
    // not by the file they lead to.
    const fs::path file = (dest() / Utf8(m.name)).lexically_normal();
    EXPECT_TRUE(synced.contains(file)) << m.name;
#ifndef _WIN32
    // The owner's read bit is added to whatever was recorded: b.jpg goes from 0000 to 0400, a.jpg
    // stays 0444.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms((m.mode & 0777) | 0400))
        << m.name;
#endif
    EXPECT_EQ(ReadFile(file), m.data) << m.name;
  }
  // A new file's name is stored in its folder, so syncing the file alone does not make the name
  // durable; the folder has to be synced as well.
  EXPECT_TRUE(synced.contains((dest() / "ro").lexically_normal()));
}

// The worker unpacks a package beside itself: an entry named like it must
// neither replace it while it is read nor be deleted with it afterwards.
TEST_F(ArchiveTest, AnEntryNamedLikeTheArchiveItselfIsSkipped) {
  const std::string bytes =
      BuildArchive(Kind::kZip, {{"p.zip.tmp", "not the package"}, {"photo.jpg", "photo"}});
  // The package lies inside the destination, so its entry "p.zip.tmp" resolves to the very file
  // being read.
  const auto zip = Put("dest/p.zip.tmp", bytes);
  ASSERT_TRUE(ExtractZip(zip, dest(), OutsidePolicy::kSkip));
  EXPECT_EQ(ReadFile(zip), bytes);
  EXPECT_EQ(ReadFile(dest() / "photo.jpg"), "photo");
  EXPECT_FALSE(Unzip(zip, dest())) << "refused where outside names are refused";
}

// Whatever mode an entry records, its own user can open the photo: the owner
// always gets read permission; everything else stays as recorded, less the
// set-uid/set-gid/sticky bits.
TEST_F(ArchiveTest, EveryUnpackedFileIsReadableByItsOwner) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files keep no mode from the archive";
#else
  // The mask is fixed so that the expected modes do not depend on the one the tests were started
  // with. It applies to the whole process, hence the guard that restores it.
  const mode_t old_mask = umask(022);
  struct Restore {
    mode_t mask;
    ~Restore() { umask(mask); }
  } restore{old_mask};
  struct Case {
    unsigned recorded;
    unsigned unpacked;
  };
  // The expected value is the recorded one without the bits above 0777, plus 0400: 0200 becomes
  // 0600, 04755 becomes 0755 and 0044 becomes 0444.
  const Case cases[] = {{0000, 0400}, {0200, 0600},  {0444, 0444},
                        {0755, 0755}, {04755, 0755}, {0044, 0444}};
  std::vector<Member> members;
  for (const Case& c : cases) {
    // The names use the decimal value of the mode, 0755 giving "493.jpg", so each case has its own
    // file and the loop below can build the name again.
    members.push_back({std::to_string(c.recorded) + ".jpg", "photo", AE_IFREG | c.recorded});
  }
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, members));
  for (const Durability durability : {Durability::kNone, Durability::kSynced}) {
    // Without this the second round would overwrite the first round's files instead of creating
    // its own.
    fs::remove_all(dest());
    const auto unpacked = ExtractZip(zip, dest(), OutsidePolicy::kSkip, durability);
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    for (const Case& c : cases) {
      const fs::path file = dest() / (std::to_string(c.recorded) + ".jpg");
      // The comparison uses perms::mask, which unlike perms::all covers the set-uid, set-gid and
      // sticky bits, so a surviving 04000 would be noticed.
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms(c.unpacked))
          << std::oct << "recorded 0" << c.recorded;
      EXPECT_EQ(ReadFile(file), "photo") << std::oct << "recorded 0" << c.recorded;
    }
  }
#endif
}

// A package may carry the same name twice (an archiver appending a corrected
// photo): the later entry wins, also while the earlier file is still held open
// for its sync (on Windows that open handle kept the old file in the way).
TEST_F(ArchiveTest, ANameRepeatedInThePackageEndsWithTheLaterEntry) {
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {{"a/photo.jpg", "first"},
                                                          {"other.jpg", "other"},
                                                          {"a/photo.jpg", "second, longer"}}));
  for (const Durability durability :
       {Durability::kNone, Durability::kSynced, Durability::kSyncedButDestination}) {
    fs::remove_all(dest());
    const auto unpacked = ExtractZip(zip, dest(), OutsidePolicy::kSkip, durability);
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    // The full listing also shows that replacing the first photo left no temporary or renamed file
    // behind.
    EXPECT_EQ(ListTree(dest()), (Names{"a/", "a/photo.jpg", "other.jpg"}));
    EXPECT_EQ(ReadFile(dest() / "a" / "photo.jpg"), "second, longer");
  }
}

// Many workers unpacking at once must not run the process out of descriptors:
// the files held open for a later sync are limited across all extractions, and
// every file still reaches stable storage before its extraction returns.
TEST_F(ArchiveTest, ManyParallelUnpacksStayWithinTheDescriptorLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no per-process descriptor limit of this kind";
#else
  constexpr int kUnpacks = 8;
  constexpr int kFiles = 150;
  std::vector<Member> members;
  for (int i = 0; i < kFiles; ++i)
    members.push_back({std::to_string(i) + ".jpg", std::to_string(i)});
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, members));

  std::mutex mutex;
  std::set<fs::path> synced;
  // The extractions call the observer from eight threads at once, so the shared set needs the
  // lock.
  platform::SetSyncObserver([&](const fs::path& p) {
    const std::lock_guard lock(mutex);
    synced.insert(p.lexically_normal());
  });
  // A soft limit well below what the unpacks would hold together unbounded
  // (8 x 64), with room for each one's reader and the file it writes.
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_limit), 0);
  rlimit low = old_limit;
  // Lowering the soft limit and leaving the hard one alone lets the guard raise it again without
  // special privileges.
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Reset {
    rlimit limit;
    ~Reset() {
      platform::SetSyncObserver(nullptr);
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  } reset{old_limit};

  // Each worker writes to its own element, so no lock is needed; the strings are read after all
  // workers have been joined.
  std::vector<std::string> failures(kUnpacks);
  {
    // The latch holds every worker until the eighth has arrived, so that the unpacks really
    // overlap. It is declared before the threads and so outlives them; the end of this block joins
    // them.
    std::latch start(kUnpacks);
    std::vector<std::jthread> workers;
    for (int w = 0; w < kUnpacks; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        const auto unpacked =
            ExtractZip(zip, dest() / std::to_string(w), OutsidePolicy::kSkip, Durability::kSynced);
        if (!unpacked) failures[w] = unpacked.error().message;
      });
    }
  }
  for (int w = 0; w < kUnpacks; ++w) {
    EXPECT_EQ(failures[w], "") << "unpack " << w;
    // A step of 37 samples five files of each unpack: 0, 37, 74, 111 and 148.
    for (int i = 0; i < kFiles; i += 37) {
      const fs::path file = dest() / std::to_string(w) / (std::to_string(i) + ".jpg");
      EXPECT_EQ(ReadFile(file), std::to_string(i));
      EXPECT_TRUE(synced.contains(file.lexically_normal())) << file;
    }
  }
#endif
}

// The install folder, a date, a customer folder and a deep entry inside a
// package pass the classic 260-character limit of Windows paths: such an entry
// still unpacks (synced, and again over itself on the hourly retry).
TEST_F(ArchiveTest, AnEntryPathOfThreeHundredCharactersUnpacks) {
  std::string deep;
  // Each level adds 41 characters, so the loop ends after eight levels at 328. A single level
  // stays at 40, because file systems also limit the length of one name.
  for (char c = 'a'; deep.size() < 300; ++c) deep += std::string(40, c) + "/";
  const std::string name = deep + "照片.jpg";
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {{name, "photo"}, {deep + "b.jpg", "b"}}));
  const fs::path file = dest() / Utf8(name);
  ASSERT_GT(file.native().size(), 300U);
  for (int round = 0; round < 2; ++round) {
    const auto unpacked = ExtractZip(zip, dest(), OutsidePolicy::kSkip, Durability::kSynced);
    ASSERT_TRUE(unpacked) << unpacked.error().message;
    // The test reads through LongPath because its own file access would meet the same limit on
    // Windows.
    EXPECT_EQ(ReadFile(platform::LongPath(file)), "photo");
    EXPECT_EQ(ReadFile(platform::LongPath(dest() / Utf8(deep + "b.jpg"))), "b");
  }
}

TEST_F(ArchiveTest, UnzipDropsSetUidSetGidAndStickyBits) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no set-uid, set-gid, sticky or execute bits";
#endif
  // 07755 is 0755 with all three special bits set. The execute bit is checked as well, so that
  // dropping the whole mode would not pass.
  const auto zip =
      Put("p.zip", BuildArchive(Kind::kZip, {{"run", "#!/bin/sh\n", AE_IFREG | 07755}}));
  ASSERT_TRUE(Unzip(zip, dest()));
  const auto perms = fs::status(dest() / "run").permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit),
            fs::perms::none);
}

TEST_F(ArchiveTest, EmptyAndFolderOnlyArchivesAreValidAndCreateOnlyFolders) {
  const auto empty = Put("empty.zip", BuildArchive(Kind::kZip, {}));
  ASSERT_TRUE(ValidateZip(empty));
  ASSERT_TRUE(Unzip(empty, dest()));
  // ListTree throws if the folder is missing, so this also requires that unpacking an empty
  // archive creates the destination.
  EXPECT_TRUE(ListTree(dest()).empty());

  const auto folders = Put("f.zip", BuildArchive(Kind::kZip, {Folder("x/"), Folder("x/y/")}));
  ASSERT_TRUE(ValidateZip(folders));
  ASSERT_TRUE(ExtractZip(folders, dest(), OutsidePolicy::kSkip));
  EXPECT_EQ(ListTree(dest()), (Names{"x/", "x/y/"}));
}

TEST_F(ArchiveTest, UnzipRefusesEntriesLeadingOutsideAndNamesThem) {
  // With "/" between the levels, as archives write them (also on Windows).
  const std::string absolute = (sandbox_ / "abs" / "evil.txt").generic_string();
  // Seen from the destination, both relative names resolve to evil.txt in the sandbox; the second
  // one hides its climb behind a folder "a" that does not exist.
  for (const std::string& bad :
       {std::string("../evil.txt"), std::string("a/../../evil.txt"), absolute}) {
    SCOPED_TRACE(bad);
    const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {{"first.txt", "1"}, {bad, "x"}}));
    const auto result = Unzip(zip, dest());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(bad), std::string::npos) << result.error().message;
    EXPECT_EQ(ReadFile(dest() / "first.txt"), "1");  // earlier entries stay
    EXPECT_FALSE(fs::exists(sandbox_ / "evil.txt"));
    EXPECT_FALSE(fs::exists(sandbox_ / "abs"));
  }
}

TEST_F(ArchiveTest, ExtractionNeverCreatesLinks) {
  for (const OutsidePolicy policy : {OutsidePolicy::kRefuse, OutsidePolicy::kSkip}) {
    // Links are left out under both policies: even kRefuse reports success, although one target is
    // absolute and the other climbs out.
    const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {Symlink("link", "../outside"),
                                                            Symlink("etc", "/etc"),
                                                            {"ok.txt", "ok"}}));
    // Each policy gets its own folder, so the second listing cannot be satisfied by files from the
    // first round.
    const fs::path out = sandbox_ / (policy == OutsidePolicy::kSkip ? "skip" : "refuse");
    ASSERT_TRUE(ExtractZip(zip, out, policy));
    EXPECT_EQ(ListTree(out), (Names{"ok.txt"}));
  }
}

TEST_F(ArchiveTest, ExtractionDoesNotWriteThroughLinksAlreadyInTheDestination) {
#ifdef _WIN32
  GTEST_SKIP() << "making symbolic links needs a privilege on Windows (and Wine makes none)";
#endif
  fs::create_directories(dest());
  fs::create_directories(sandbox_ / "outside");
  WriteFile(sandbox_ / "outside" / "victim.txt", "untouched");
  fs::create_directory_symlink(sandbox_ / "outside", dest() / "out");
  fs::create_symlink(sandbox_ / "outside" / "victim.txt", dest() / "file.txt");
  // Opening this link for writing would create new.txt outside, although nothing exists there yet.
  fs::create_symlink(sandbox_ / "outside" / "new.txt", dest() / "dangling.txt");
  // A hard link shares its content with the victim and does not look like a link. Writing in place
  // would change the file outside, so the name has to be given a new file.
  fs::create_hard_link(sandbox_ / "outside" / "victim.txt", dest() / "hard.txt");

  const auto through_folder = Put("a.zip", BuildArchive(Kind::kZip, {{"out/evil.txt", "x"}}));
  const auto refused = Unzip(through_folder, dest());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("out/evil.txt"), std::string::npos);
  // The same entry that Unzip refuses is skipped here, and the extraction as a whole succeeds.
  ASSERT_TRUE(ExtractZip(through_folder, dest(), OutsidePolicy::kSkip));
  EXPECT_FALSE(fs::exists(sandbox_ / "outside" / "evil.txt"));

  // A file entry replaces a link of its name instead of following it.
  const auto over_links = Put("b.zip", BuildArchive(Kind::kZip, {{"file.txt", "replaced"},
                                                                 {"dangling.txt", "new"},
                                                                 {"hard.txt", "replaced"}}));
  ASSERT_TRUE(Unzip(over_links, dest()));
  EXPECT_EQ(ReadFile(sandbox_ / "outside" / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::exists(sandbox_ / "outside" / "new.txt"));
  EXPECT_FALSE(fs::is_symlink(dest() / "file.txt"));
  EXPECT_EQ(ReadFile(dest() / "file.txt"), "replaced");
  EXPECT_EQ(ReadFile(dest() / "hard.txt"), "replaced");
}

TEST_F(ArchiveTest, SkipPolicySilentlyDropsSuspiciousNames) {
  // The policy goes by the look of a name, not by where it leads: "a/../x" would stay inside and
  // "a..b.jpg" is an ordinary file name, yet both are dropped.
  const auto zip = Put("p.zip", BuildArchive(Kind::kZip, {{"../x", "1"},
                                                          {"a/../x", "2"},
                                                          {"a..b.jpg", "3"},
                                                          {"C:\\x", "4"},
                                                          {"/rooted.txt", "5"},
                                                          {"good/ok.txt", "6"}}));
  ASSERT_TRUE(ExtractZip(zip, dest(), OutsidePolicy::kSkip));
  // A leading "/" is dropped, so that entry lands inside.
  EXPECT_EQ(ListTree(dest()), (Names{"good/", "good/ok.txt", "rooted.txt"}));
  EXPECT_FALSE(fs::exists(sandbox_ / "x"));
}

TEST_F(ArchiveTest, DamagedArchivesFailWithTheReadersError) {
  const std::string good = BuildArchive(Kind::kZip, {{"a.txt", "alpha"}});
  std::string bad_local_header = good;
  // This breaks the signature in front of the first entry, while the directory at the end of the
  // archive stays intact.
  bad_local_header[0] = 'X';
  struct Case {
    const char* label;
    std::string bytes;
  };
  // The end record of a ZIP without a comment is 22 bytes long, so removing ten bytes cuts into
  // the record from which a reader finds the directory.
  for (const Case& c : {Case{"not a zip", "this is not an archive at all"},
                        Case{"truncated", good.substr(0, good.size() - 10)},
                        Case{"bad local header", bad_local_header}}) {
    SCOPED_TRACE(c.label);
    const auto path = Put("bad.zip", c.bytes);
    const auto valid = ValidateZip(path);
    ASSERT_FALSE(valid);
    EXPECT_FALSE(valid.error().message.empty());
    EXPECT_FALSE(Unzip(path, dest()));
    EXPECT_FALSE(fs::exists(dest() / "a.txt"));
  }
  EXPECT_FALSE(ValidateZip(sandbox_ / "missing.zip"));
}

TEST_F(ArchiveTest, DamageDeepInsideAnEntryFailsExtractionButKeepsEarlierFiles) {
  std::string bytes =
      BuildArchive(Kind::kZip, {{"first.txt", "first"}, {"second.bin", Noise(200 * 1024)}});
  // The noise makes up nearly the whole archive, so its middle lies about 100 KB into second.bin
  // and far behind first.txt. XOR with a nonzero value is certain to change the byte.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
  const auto zip = Put("p.zip", bytes);
  // Validation only samples the start of each entry.
  EXPECT_TRUE(ValidateZip(zip));
  const auto result = ExtractZip(zip, dest(), OutsidePolicy::kSkip);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(ReadFile(dest() / "first.txt"), "first");
}

// ---- tar.gz ---------------------------------------------------------------

TEST_F(ArchiveTest, UnGzipUnpacksMembersAndSkipsLinksAndDevices) {
  // The leading "./" must disappear from the result, and "c/d/" must be created without a folder
  // entry. The link and the character device are passed over without failing the unpack.
  const auto tgz = Put("p.tar.gz", BuildArchive(Kind::kTarGz, {
                                                                  Folder("a/"),
                                                                  {"./a/b.txt", "bee"},
                                                                  {"c/d/e.txt", "deep"},
                                                                  Symlink("a/link", "/etc/passwd"),
                                                                  {"dev", "", AE_IFCHR | 0666},
                                                                  {"run", "x", AE_IFREG | 06755},
                                                              }));
  ASSERT_TRUE(UnGzip(tgz, dest()));
  EXPECT_EQ(ListTree(dest()), (Names{"a/", "a/b.txt", "c/", "c/d/", "c/d/e.txt", "run"}));
  EXPECT_EQ(ReadFile(dest() / "a/b.txt"), "bee");
  const auto perms = fs::status(dest() / "run").permissions();
  EXPECT_EQ(perms & (fs::perms::set_uid | fs::perms::set_gid), fs::perms::none);
}

TEST_F(ArchiveTest, UnGzipRefusesEntriesLeadingOutside) {
  const auto tgz =
      Put("p.tar.gz", BuildArchive(Kind::kTarGz, {{"ok.txt", "1"}, {"../evil.txt", "x"}}));
  const auto result = UnGzip(tgz, dest());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("../evil.txt"), std::string::npos);
  EXPECT_EQ(ReadFile(dest() / "ok.txt"), "1");
  EXPECT_FALSE(fs::exists(sandbox_ / "evil.txt"));
}

TEST_F(ArchiveTest, UnGzipFailsOnBadInput) {
  // A damaged second header: the first member is unpacked, then the error.
  std::string tar = BuildArchive(Kind::kTar, {{"one.txt", "1"}, {"two.txt", "2"}});
  // A tar header begins with the name, so the position of "two.txt" is the start of the second
  // header, and the checksum field follows at offset 148.
  const std::size_t second = tar.find("two.txt");
  ASSERT_NE(second, std::string::npos);
  tar[second + 148] = static_cast<char>(tar[second + 148] ^ 0x11);  // header checksum
  // The damage is done before compression, so the gzip layer is intact and the error has to come
  // from the tar header.
  const auto damaged = Put("damaged.tar.gz", Gzip(tar));
  EXPECT_FALSE(UnGzip(damaged, dest()));
  EXPECT_EQ(ReadFile(dest() / "one.txt"), "1");
  EXPECT_FALSE(fs::exists(dest() / "two.txt"));

  // A valid tar without gzip is refused as well. Each of the remaining inputs gets its own
  // destination, apart from the files already unpacked.
  const auto plain_tar = Put("plain.tar", BuildArchive(Kind::kTar, {{"x.txt", "x"}}));
  EXPECT_FALSE(UnGzip(plain_tar, sandbox_ / "plain"));
  EXPECT_FALSE(UnGzip(Put("junk.tar.gz", "junk"), sandbox_ / "junk"));
  EXPECT_FALSE(UnGzip(sandbox_ / "missing.tar.gz", sandbox_ / "missing"));
}

TEST_F(ArchiveTest, DeclaredSizeSumsWhatTheHeadersClaimWithoutUnpacking) {
  constexpr std::uint64_t kPiB = std::uint64_t{1} << 50;
  // Each entry claims 2^50 bytes while the file itself stays tiny, so the sum of 2^51 can come
  // from nothing but the declared sizes.
  const auto bomb = Put("bomb.zip", testing::CraftZip({{.name = "a.bin", .declared_size = kPiB},
                                                       {.name = "b.bin", .declared_size = kPiB}}));
  auto valid = ValidateZip(bomb);
  ASSERT_TRUE(valid) << valid.error().message;
  auto size = ZipDeclaredSize(bomb);
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 2 * kPiB);
  EXPECT_FALSE(fs::exists(dest()));

  // Sizes that add up past 2^64 stay at the largest value instead of wrapping.
  std::vector<testing::CraftedEntry> many;
  // Five times 2^62 is a quarter more than 2^64. A wrapping sum would give 2^62, a believable
  // number that hides the overflow.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    many.push_back({.name = name, .real_size = 1, .declared_size = std::uint64_t{1} << 62});
  }
  const auto wrap = Put("wrap.zip", testing::CraftZip(many));
  auto saturated = ZipDeclaredSize(wrap);
  ASSERT_TRUE(saturated) << saturated.error().message;
  EXPECT_EQ(*saturated, UINT64_MAX);

  const auto plain =
      Put("plain.zip", BuildArchive(Kind::kZip, {Folder("d/"), {"d/x.txt", "12345"}}));
  // The folder adds nothing, so the sum is the five bytes of "12345".
  EXPECT_EQ(ZipDeclaredSize(plain).value(), 5U);
  EXPECT_FALSE(ZipDeclaredSize(Put("junk.zip", "not a zip")));
}

TEST_F(ArchiveTest, AnEntryUnpackingPastItsDeclaredSizeIsStoppedThere) {
  const auto liar =
      Put("liar.zip",
          testing::CraftZip({{.name = "small.bin", .real_size = 300000, .declared_size = 100}}));
  auto r = ExtractZip(liar, dest(), OutsidePolicy::kSkip);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("small.bin"), std::string::npos) << r.error().message;
  std::error_code ec;
  // What was written before the stop may exceed the declared 100 bytes but must stay within 64
  // KiB, far below the real 300000. For a missing file file_size returns the largest value, so the
  // partial file has to exist.
  EXPECT_LE(fs::file_size(dest() / "small.bin", ec), 64U * 1024U);
}

}  // namespace
}  // namespace quorvel::support
