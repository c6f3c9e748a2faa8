/*
 * Exercises the updater's parts from small to large: version comparison, INI reading, progress
 * reports and encoding first, then packages on disk. A VersionInfo ties the package steps
 * together. It names the downloaded file, checkPackage compares that file with the signed size and
 * digests, and doUpdate unpacks it into an unzip folder beside it, looks over the entry names and
 * only then replaces the updater in the root. GetKavupdateVersion runs the installed program and
 * keeps its answer. Failed results are told apart by their message text, so changing a message
 * changes these tests.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/testing.h"
#include "update_test_util.h"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using test::DigestOfFile;
using test::MakePackage;

TEST(CompareVersion, ComparesDottedNumbersPositionByPosition) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"1.2.15", "1.2.15", 0},
      {"1.2.15.0", "1.2.15", 0},
      {"1.10", "1.9", 1},
      {"2", "1.99.99", 1},
      {"1.2.x", "1.2.0", 0},
      {"1.2.x", "1.2.1", -1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1.3.0", "1.2.15", 1},
      {"1.2.9", "1.2.15", -1},
      {"01.2", "1.2", 0},
      {"1.-1", "1.0", -1},
      {"99999999999999999999", "1", -1},  // too large to be a number: counts as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kavupdate::CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(Kavupdate::CompareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

std::map<std::string, std::string> Ini(std::string_view text) {
  auto parsed = ParseIni(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
  // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
  // empty map keeps the bad result from being dereferenced.
  if (!parsed) return {};
  return {parsed->begin(), parsed->end()};
}

TEST(ParseIni, ReadsTheDefaultSectionByTheReadingRules) {
  // The text starts with a byte order mark and mixes line endings. # and ; begin a comment only at
  // the start of a line, so content keeps both. The later of two equal keys wins, but key case
  // matters. A reference to an unknown key stays as written, and keys below a section header are
  // left out.
  const auto ini =
      Ini("\xEF\xBB\xBF# comment\r\n"
          "; another comment\n"
          "version = 1.3.0\r\n"
          "file_path: \"pkg/p.zip\"\n"
          "md5='abc'\n"
          "content = a#b;c\n"
          "not a pair\n"
          "sha = first\n"
          "sha = second\n"
          "base = https://h\n"
          "url = %(base)s/%(version)s/x?%(missing)s\n"
          "Version = other-case\n"
          "[main]\n"
          "version = 9.9.9\n"
          "extra = ignored\n");
  EXPECT_EQ(ini.at("version"), "1.3.0");
  EXPECT_EQ(ini.at("Version"), "other-case");
  EXPECT_EQ(ini.at("file_path"), "pkg/p.zip");
  EXPECT_EQ(ini.at("md5"), "abc");
  EXPECT_EQ(ini.at("content"), "a#b;c");
  EXPECT_EQ(ini.at("sha"), "second");
  EXPECT_EQ(ini.at("url"), "https://h/1.3.0/x?%(missing)s");
  EXPECT_FALSE(ini.contains("extra"));
  EXPECT_FALSE(ini.contains("not a pair"));
}

TEST(ParseIni, KeysUnderASectionHeaderAreNotInTheDefaultSection) {
  EXPECT_TRUE(Ini("[main]\nversion = 1.3.0\n").empty());
}

TEST(ParseIni, RejectsTextThatIsNotIni) {
  auto parsed = ParseIni("version = 1\n[main\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().message.find("unclosed section"), std::string::npos);
}

// Each key refers to the one before it `fan_out` times, over `keys` keys.
std::string ChainIni(int keys, int fan_out, const std::string& seed) {
  // With fan_out 2 and seed x, k1 is %(k0)s%(k0)s and resolves to xx, so kN needs N rounds and
  // ends up 2^N characters long.
  std::string text = "version = 1.3.0\nk0 = " + seed + "\n";
  for (int i = 1; i < keys; ++i) {
    text += "k" + std::to_string(i) + " = ";
    for (int j = 0; j < fan_out; ++j) text += "%(k" + std::to_string(i - 1) + ")s";
    text += "\n";
  }
  return text;
}

TEST(ParseIni, BoundsHowFarReferencesAreFollowed) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parsed
  };
  // Eleven keys end at k10, which just fits the ten rounds; in the longer chain k11 is the first
  // to need one more. For the size limit, k4 is 64 * 8^4 = 262144 bytes and passes, while k5 would
  // be 2097152.
  const Case cases[] = {
      {"ten rounds", ChainIni(11, 2, "x"), ""},
      {"doubling for 99 rounds", ChainIni(100, 2, "x"),
       "value of \"k11\" still holds %(...)s references after 10 rounds"},
      {"a cycle", "a = %(b)s\nb = %(c)s\nc = %(b)s\n",
       "value of \"a\" still holds %(...)s references after 10 rounds"},
      {"growing beyond a megabyte", ChainIni(8, 8, std::string(64, 'x')),
       "value of \"k5\" grows beyond 1048576 bytes through %(...)s references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseIni(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(parsed->back().second, std::string(1024, 'x'));
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
    }
  }
}

TEST(ProgressWriter, ReportsAfter500msAndAtExactlyOneHundredPercent) {
  Clock::time_point now{};
  std::vector<std::pair<std::int64_t, std::int64_t>> reports;
  ProgressWriter w;
  w.Total = 100;
  w.LastSent = now;
  // Time stands still unless the test moves it, so the 500 ms boundary is met exactly and without
  // sleeping.
  w.now = [&] { return now; };
  w.ProcessFunc = [&](std::int64_t written, std::int64_t total) {
    reports.emplace_back(written, total);
  };
  w.Write(std::string(10, 'x'));  // too soon
  now += std::chrono::milliseconds(500);
  w.Write(std::string(19, 'x'));  // exactly 500 ms: still too soon
  now += std::chrono::milliseconds(1);
  w.Write(std::string(1, 'x'));   // 501 ms: report
  w.Write(std::string(70, 'x'));  // 100 %: report at once
  // Silent writes still count: 10 + 19 + 1 gives the 30 of the first report. The second comes with
  // no time passed since the first, because the total is reached.
  EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{30, 100}, {100, 100}}));
}

TEST(ProgressWriter, WithoutTotalOnlyTheTimeRuleApplies) {
  Clock::time_point now{};
  int reports = 0;
  ProgressWriter w;
  w.LastSent = now;
  w.now = [&] { return now; };
  w.ProcessFunc = [&](std::int64_t, std::int64_t total) {
    EXPECT_EQ(total, 0);
    ++reports;
  };
  w.Write("abc");
  EXPECT_EQ(reports, 0);
  now += std::chrono::seconds(1);
  w.Write("abc");
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(w.Written, 6);
}

TEST(ProgressPercent, CutsTheFloatingPointPercentageTowardZero) {
  EXPECT_EQ(ProgressPercent(29, 100), 28);  // 0.29 * 100 is just below 29
  EXPECT_EQ(ProgressPercent(0, 100), 0);
  EXPECT_EQ(ProgressPercent(100, 100), 100);
  EXPECT_EQ(ProgressPercent(5, 0), 0);
  EXPECT_EQ(ProgressPercent(2, 3), 66);
}

TEST(Base64Encode, UsesTheStandardAlphabetWithPadding) {
  // Lengths 0 to 6 cover both kinds of padding. The bytes 0xFF 0xFE split into 63, 63 and 56, that
  // is //4, and could come out wrong if char were taken as signed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe", "//4="},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64Encode(in), want) << in;
}

TEST(GetUpdateParams, EncodesTheKeysInOrderWithHtmlCharactersEscaped) {
  VersionInfo info;
  info.TempFile = "/opt/q<&>/runtime/update/p/1.3.0/p.zip";
  auto json = Kavupdate::GetUpdateParams(info, "/opt/q<&>", "quorvels");
  ASSERT_TRUE(json.has_value());
#ifdef _WIN32  // the program's path is joined with the system's separator
  const std::string program = R"(/opt/q\u003c\u0026\u003e\\quorvels)";
#else
  const std::string program = R"(/opt/q\u003c\u0026\u003e/quorvels)";
#endif
  // Compared as text, since parsing would hide the key order and the escapes.
  EXPECT_EQ(
      *json,
      R"({"title":"kavupdate升级","file":"/opt/q\u003c\u0026\u003e/runtime/update/p/1.3.0/p.zip",)"
      R"("dist":"/opt/q\u003c\u0026\u003e","wait_pid":110,)"
      R"("run_shell":[")" +
          program + R"("]})");
  const auto parsed = nlohmann::ordered_json::parse(*json);
  EXPECT_EQ(parsed["dist"], "/opt/q<&>");
}

class PackageTest : public ::testing::Test {
 protected:
  // Only fills in the record: nothing is on disk until a test writes TempFile, and no signature or
  // digest is set.
  VersionInfo PackageInfo(const std::string& name) {
    VersionInfo info;
    info.Version = "2.0.0";
    info.TempFile =
        sandbox_ / "root" / "runtime" / "update" / "kavupdate-linux_x64" / "2.0.0" / name;
    return info;
  }
  fs::path root() const { return sandbox_ / "root"; }

  testing::Sandbox sandbox_;
};

TEST_F(PackageTest, CheckPackageAcceptsOnlyTheSignedPackageWithBothLowercaseDigests) {
  VersionInfo info = PackageInfo("p.zip");
  fs::create_directories(info.TempFile.parent_path());
  testing::WriteFile(info.TempFile, "package bytes");
  // Taken after the file is written and before signing, since the signature covers the size and
  // SHA-256 of these bytes.
  const auto d = DigestOfFile(info.TempFile);
  test::SignInfo(info, kUpdaterProductKey, d);
  auto upper = [](std::string s) {
    // toupper takes an int in the range of unsigned char, so a char that may be negative must be
    // cast first.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_TRUE(Kavupdate::checkPackage(&info).has_value());

  struct Case {
    std::string md5, sha, want;
  };
  // MD5 is compared before SHA-1, so the SHA-1 rows keep the right MD5 to get that far. Neither is
  // covered by the signature, which is why changing them is reported as a digest mismatch. An
  // empty digest is a mismatch, not a skipped check.
  const Case cases[] = {
      {"", d.sha1, "下载文件md5校验失败,请重新下载文件,版本内:,实际:" + d.md5},
      {upper(d.md5), d.sha1,
       "下载文件md5校验失败,请重新下载文件,版本内:" + upper(d.md5) + ",实际:" + d.md5},
      {d.md5, "", "下载文件sha1校验失败,请重新下载文件,版本内:,实际:" + d.sha1},
      {d.md5, upper(d.sha1),
       "下载文件sha1校验失败,请重新下载文件,版本内:" + upper(d.sha1) + ",实际:" + d.sha1},
  };
  for (const auto& c : cases) {
    VersionInfo changed = info;
    changed.Md5Hash = c.md5;
    changed.ShaHash = c.sha;
    auto r = Kavupdate::checkPackage(&changed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
  }

  // The file differs from what was signed: in size, or in its bytes alone.
  testing::WriteFile(info.TempFile, "package bytes!");
  EXPECT_EQ(Kavupdate::checkPackage(&info).error().message,
            "下载文件大小校验失败,请重新下载文件,版本内:13,实际:14");
  // Again 13 bytes long, so the size check passes. The MD5 differs as well, which shows that
  // SHA-256 is compared first.
  testing::WriteFile(info.TempFile, "package bytez");
  EXPECT_EQ(Kavupdate::checkPackage(&info).error().message,
            "下载文件sha256校验失败,请重新下载文件,版本内:" + d.sha256 +
                ",实际:" + DigestOfFile(info.TempFile).sha256);

  // A record whose signature does not hold is refused before its file is read.
  VersionInfo unsigned_info = info;
  unsigned_info.Sig.clear();
  EXPECT_EQ(Kavupdate::checkPackage(&unsigned_info).error().message,
            "更新被拒绝:版本文件没有签名(sig)");
  VersionInfo other_version = info;
  other_version.Version = "9.0.0";
  EXPECT_EQ(Kavupdate::checkPackage(&other_version).error().message,
            "更新被拒绝:版本文件签名无效,内容可能被篡改");
}

TEST_F(PackageTest, CheckPackageFailsWithoutInfoOrFile) {
  auto none = Kavupdate::checkPackage(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "无效的版本信息");
  VersionInfo info = PackageInfo("missing.zip");
  // The signature holds for this record, so the check gets as far as opening the file that is not
  // there.
  test::SignInfo(info, kUpdaterProductKey, test::DigestOf("x"));
  auto missing = Kavupdate::checkPackage(&info);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing.zip"), std::string::npos);
}

TEST_F(PackageTest, CheckDirCreatesFoldersAndRejectsAFileInTheWay) {
  EXPECT_TRUE(Kavupdate::CheckDir(sandbox_ / "a" / "b" / "c").has_value());
  EXPECT_TRUE(fs::is_directory(sandbox_ / "a" / "b" / "c"));
  EXPECT_TRUE(Kavupdate::CheckDir(sandbox_ / "a").has_value());
  testing::WriteFile(sandbox_ / "file", "x");
  EXPECT_FALSE(Kavupdate::CheckDir(sandbox_ / "file").has_value());
  EXPECT_FALSE(Kavupdate::CheckDir(sandbox_ / "file" / "sub").has_value());
}

TEST_F(PackageTest, DoUpdateInstallsZipAndTarGzPackagesIntoTheRoot) {
  for (const std::string name : {"p.zip", "p.tar.gz", "p.tgz"}) {
    SCOPED_TRACE(name);
    // The package lies under the root as well, so this clears the last round's download and
    // unpacked files; it has to come before MakePackage.
    fs::remove_all(root());
    const VersionInfo info = PackageInfo(name);
    MakePackage(info.TempFile, {{"kavupdate", "new updater " + name}});
    // Longer than its replacement, so a write without truncation would leave a tail.
    testing::WriteFile(root() / "kavupdate", "an older and longer updater");
    Kavupdate updater(root(), "kavupdate");
    auto r = updater.doUpdate(info);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(testing::ReadFile(root() / "kavupdate"), "new updater " + name);
  }
}

// The updater's package installs the updater and nothing else: an entry that is
// anything more skips the whole update, before a single file is replaced.
TEST_F(PackageTest, DoUpdateInstallsOnlyTheUpdaterAndSkipsAPackageHoldingMore) {
  const std::string exe = "kavupdate";
  struct Case {
    std::string entry;
    std::string reason;
  };
  const Case cases[] = {
      {"config.json", "配置文件"},
      {"quorvels", "主程序"},
      {"quorvels.exe", "主程序"},
      {"runtime/tasks.json", "运行数据目录runtime"},
      {"runtime/tmp/console-key", "运行数据目录runtime"},
      {"docs/readme.txt", "不是kavupdate的文件"},
      {"bin/kavupdate", "不是kavupdate的文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    fs::remove_all(root());
    testing::WriteFile(root() / exe, "old updater");
    testing::WriteFile(root() / "config.json", R"({"factory_url": "https://factory.example"})");
    const VersionInfo info = PackageInfo("p.zip");
    // The new updater is packed beside the extra entry: finding the old one afterwards shows that
    // nothing was installed before the names were checked.
    MakePackage(info.TempFile, {{exe, "new updater"}, {c.entry, "planted"}});
    auto r = Kavupdate(root(), exe).doUpdate(info);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "升级失败,kavupdate升级包含有不允许安装的文件:" +
                                     fs::path(c.entry).make_preferred().string() + "(" + c.reason +
                                     "),已跳过本次更新");
    EXPECT_EQ(testing::ReadFile(root() / exe), "old updater");
    EXPECT_EQ(testing::ReadFile(root() / "config.json"),
              R"({"factory_url": "https://factory.example"})");
    // config.json was put there by the test, so its content is compared above instead.
    if (c.entry != "config.json") {
      EXPECT_FALSE(fs::exists(root() / c.entry));
    }
  }
  const VersionInfo info = PackageInfo("empty.zip");
  MakePackage(info.TempFile, {{"readme", "no updater here"}});
  EXPECT_EQ(
      Kavupdate(root(), exe).doUpdate(info).error().message,
      "升级失败,kavupdate升级包含有不允许安装的文件:readme(不是kavupdate的文件),已跳过本次更新");
}

TEST_F(PackageTest, DoUpdateRefusesUnknownFormatsAndIllegalNames) {
  Kavupdate updater(root());
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string want_prefix;
  };
  // ..notes.txt is no step to a parent folder, yet it is refused, and a.txt beside it is not
  // installed either.
  const Case cases[] = {
      {"p.rar", {{"a", "a"}}, "升级失败,不支持的升级包格式:.rar"},
      {"package", {{"a", "a"}}, "升级失败,不支持的升级包格式:"},
      {"n.zip",
       {{"..notes.txt", "n"}, {"a.txt", "a"}},
       "升级失败,读取升级文件列表失败:illegal file path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionInfo info = PackageInfo(c.name);
    MakePackage(info.TempFile, c.files);
    auto r = updater.doUpdate(info);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.want_prefix)) << r.error().message;
    // Holds only for the name without an extension, where the message ends at the colon. The .rar
    // row and the one ending in a space are checked by prefix alone.
    if (c.want_prefix.ends_with(":")) {
      EXPECT_EQ(r.error().message, c.want_prefix);
    }
    EXPECT_FALSE(fs::exists(root() / "a")) << "nothing is installed";
    EXPECT_FALSE(fs::exists(root() / "a.txt")) << "nothing is installed";
  }
  // The loop does not clear the root, so its last n.zip is still there and can be run again for
  // the full message: unpack folder, file path and name joined by dashes.
  const VersionInfo illegal = PackageInfo("n.zip");
  const fs::path unzip = illegal.TempFile.parent_path() / "unzip";
  EXPECT_EQ(updater.doUpdate(illegal).error().message,
            "升级失败,读取升级文件列表失败:illegal file path: " + unzip.string() + "-" +
                (unzip / "..notes.txt").string() + "-..notes.txt");
}

TEST_F(PackageTest, DoUpdateReportsADamagedArchive) {
  const VersionInfo info = PackageInfo("broken.zip");
  fs::create_directories(info.TempFile.parent_path());
  testing::WriteFile(info.TempFile, "this is not a zip archive");
  Kavupdate updater(root());
  auto r = updater.doUpdate(info);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("升级失败,解压缩升级包失败:")) << r.error().message;
}

TEST_F(PackageTest, GetKavupdateVersionRunsTheUpdaterAndKeepsItsTrimmedAnswer) {
  Kavupdate updater(root(), "kavupdate");
  auto missing = updater.GetKavupdateVersion();
  ASSERT_FALSE(missing.has_value());
  const std::string failed = "执行命令失败:fork/exec " + (root() / "kavupdate").string() + ": ";
#ifdef _WIN32  // the system's own words
  EXPECT_TRUE(missing.error().message.starts_with(failed)) << missing.error().message;
  EXPECT_GT(missing.error().message.size(), failed.size());
#else
  EXPECT_EQ(missing.error().message, failed + "no such file or directory");
#endif

  // The fake updater prints a version but exits with 3: the exit status decides, and the printed
  // version is not kept.
  test::InstallFakeUpdater(root(), "kavupdate", "  2.1.0 ", 3);
  auto failing = updater.GetKavupdateVersion();
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message, "执行命令失败:exit status 3");
  EXPECT_EQ(updater.Version(), "");

  test::InstallFakeUpdater(root(), "kavupdate", "  2.1.0 ", 0);
  auto ok = updater.GetKavupdateVersion();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "2.1.0");
  EXPECT_EQ(updater.Version(), "2.1.0");
}

}  // namespace
}  // namespace quorvel::update
