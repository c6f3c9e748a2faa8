// The updater against the HTTPS update server: version check, package
// download and verification, and the start-up self-update.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stop_token>
#include <thread>

#include "platform/fs.h"
#include "update/update.h"
#include "update_fixture.h"

namespace quorvel::update::test {
namespace {

using CheckRemoteVersionTest = UpdateServerTest;

// The md5 and sha lines match no file, yet the check succeeds: it copies them into the record and
// leaves comparing them to the download.
TEST_F(CheckRemoteVersionTest, BuildsTheRecordFromARelativeFilePath) {
  const auto d = PublishBytes("p.zip", "package");
  // The doubled backslash puts a literal \n into the file, so content stays on one ini line; the
  // check splits it there into two Logs entries.
  WriteVersionFile(kProductKey,
                   "version = 1.3.0\nfile_path = pkg/p.zip\ncontent = first\\nsecond\n"
                   "md5 = abc\nsha = def\n");
  auto updater = MakeUpdater();
  auto info = updater->CheckRemoteVersion(kProductKey);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ((*info)->Version, "1.3.0");
  EXPECT_EQ((*info)->Url, base() + "/pkg/p.zip");
  // The local path is built from the product key, the version and the last segment of file_path,
  // which is why the check must refuse a version or a name that would climb out of its folder.
  EXPECT_EQ((*info)->TempFile,
            root() / "runtime" / "update" / std::string(kProductKey) / "1.3.0" / "p.zip");
  EXPECT_EQ((*info)->Logs, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ((*info)->Md5Hash, "abc");
  EXPECT_EQ((*info)->ShaHash, "def");
  // What the release key signed (the server signs with the test key).
  EXPECT_EQ((*info)->Product, kProductKey);
  EXPECT_EQ((*info)->FileName, "p.zip");
  // "package" is 7 bytes. The ini text written above has no size line, so this number and the
  // sha256 come from the reply the server made out of the published file.
  EXPECT_EQ((*info)->Size, 7);
  EXPECT_EQ((*info)->Sha256Hash, d.sha256);
  EXPECT_EQ((*info)->KeyId, TestKey().Id());
  EXPECT_EQ(updater->CurrentVersionInfo(), nullptr) << "the check changes nothing";

  // The request: the version file with a 14-digit local time and our User-Agent.
  const std::string requests = server_->Requests();
  const std::string prefix = "GET /" + std::string(kProductKey) + "/version.ini?v=";
  ASSERT_TRUE(requests.starts_with(prefix)) << requests;
  // Fifteen characters are taken to check the length as well: 14 digits followed by something else
  // put the first non-digit at index 14. A longer or shorter number gives another result.
  const std::string stamp = requests.substr(prefix.size(), 15);
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), 14u) << stamp;
  EXPECT_NE(requests.find("Chrome/137.0.0.0 Safari/537.36 Kavupdate/1.0"), std::string::npos);
}

TEST_F(CheckRemoteVersionTest, TakesAnAbsoluteFilePathUnchangedAndDropsItsQuery) {
  // Nothing is published under files() here, so the text brings its own size and sha256. It also
  // covers the other accepted spelling, a colon as separator and a quoted value.
  WriteVersionFile(kProductKey,
                   "version: '2.0.1'\nfile_path = https://cdn.example/a/b/p%20q.tar.gz?sig=1/2\n"
                   "size = 10\nsha256 = " +
                       std::string(64, 'a') + "\n");
  auto info = MakeUpdater()->CheckRemoteVersion(kProductKey);
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_EQ((*info)->Url, "https://cdn.example/a/b/p%20q.tar.gz?sig=1/2");
  // The name is cut from the path, not from the whole address: the query holds a slash, so
  // splitting the raw address at its last slash would give "2". The escape %20 is decoded for the
  // file name but stays in Url.
  EXPECT_EQ((*info)->TempFile.filename(), "p q.tar.gz");
  EXPECT_TRUE((*info)->Logs.empty());
  EXPECT_EQ(ToJson(**info)["Logs"], nullptr);
}

TEST_F(CheckRemoteVersionTest, FailsWithTheTextOfEachStep) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no version file (404)
    std::string want;
  };
  // The table is built at run time because the last text contains the server's address, whose port
  // is known once the server has started. The two "leaving its folder" cases guard the version and
  // the file name, which become parts of TempFile.
  const Case cases[] = {
      {"not found", std::nullopt, "检查更新失败，请求失败，状态码: 404"},
      {"under a section", "[main]\nversion = 1.3.0\nfile_path = p.zip\n",
       R"(检查更新失败，解析ini文件version字段失败:key "version" not exists)"},
      {"no file_path", "version = 1.3.0\n",
       R"(检查更新失败，解析ini文件file_path字段失败:key "file_path" not exists)"},
      {"not ini", "version = 1.3.0\n[broken\n",
       "检查更新失败，解析ini文件失败:unclosed section: [broken"},
      {"bad address", "version = 1.3.0\nfile_path = http://exa mple/p.zip\n",
       "parse \"http://exa mple/p.zip\": invalid space in URL"},
      {"version leaving its folder", "version = ../../../x\nfile_path = p.zip\n",
       R"(检查更新失败，解析ini文件version字段失败:invalid version "../../../x")"},
      {"name leaving its folder", "version = 1.3.0\nfile_path = pkg/..\n",
       "parse \"" + base() + "/pkg/..\": invalid package file name \"..\""},
  };
  // One updater serves the whole table, so a failed check must not spoil the next one.
  auto updater = MakeUpdater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removing the file first makes a nullopt case get its 404 wherever it stands in the table.
    // The error_code form does not throw when there is nothing to remove.
    fs::remove(files() / std::string(kProductKey) / "version.ini", ec);
    if (c.ini) WriteVersionFile(kProductKey, *c.ini);
    auto info = updater->CheckRemoteVersion(kProductKey);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, c.want);
  }
}

TEST_F(CheckRemoteVersionTest, FailsOnACertificateThatDoesNotVerify) {
  WriteVersionFile(kProductKey, "version = 1.3.0\nfile_path = p.zip\n");
  KavupdateOptions options = Options();
  // The server's certificate was signed by the other test CA, so the TLS handshake fails on the
  // client's side.
  options.ca_bundle = Certs().other_ca.string();
  Kavupdate updater(root(), std::string(kExecName), options);
  auto info = updater.CheckRemoteVersion(kProductKey);
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().message.starts_with("检查更新失败，请求失败:")) << info.error().message;
  // The handshake comes before the request, so the server must have logged no request for the
  // version file.
  EXPECT_EQ(server_->Requests().find("version.ini"), std::string::npos);
}

TEST_F(CheckRemoteVersionTest, FailsToBuildARequestForABadBaseAddress) {
  KavupdateOptions options = Options();
  // A space cannot stand in a host name, so the failure comes while the request is built. Its text
  // differs from the one for a request that was sent and failed.
  options.base_url = "https://bad host";
  Kavupdate updater(root(), std::string(kExecName), options);
  auto info = updater.CheckRemoteVersion(kProductKey);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "检查更新失败，发起请求失败:invalid space in URL");

  // This build's update base is https: a plain http one is not asked at all.
  options.base_url = "http://127.0.0.1:1";
  // The options are changed and handed to a second updater. The exact text shows that the scheme
  // was refused, since a failed connection to that port would be reported differently.
  Kavupdate plain(root(), std::string(kExecName), options);
  EXPECT_EQ(plain.CheckRemoteVersion(kProductKey).error().message,
            "检查更新失败，发起请求失败:更新服务器地址必须是https: http://127.0.0.1:1");
}

// Records what DownLoadProcess reports.
struct Download {
  // Pairs of bytes written and total bytes; the total is 0 when the server gives no length.
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Empty after a successful run. The tests learn of a failure from this list alone, as Run takes
  // no result from the call.
  std::vector<std::string> errors;

  // The callbacks append through references to this object, so it must outlive the download. The
  // lists are never cleared; use a fresh Download for each run whose reports are to be counted.
  void Run(Kavupdate& updater, const VersionInfo& info) {
    updater.DownLoadProcess(
        info,
        [&](std::int64_t written, std::int64_t total) { progress.emplace_back(written, total); },
        [&](const std::string& text) { errors.push_back(text); });
  }
};

class DownLoadProcessTest : public UpdateServerTest {
 protected:
  // A package of about 300 KB so that a slow transfer spans several reports.
  std::string PackageBytes() const {
    std::string bytes;
    for (int i = 0; bytes.size() < 300000; ++i) bytes += "line " + std::to_string(i) + "\n";
    return bytes;
  }
  // TempFile does not depend on url_path, so tests also call this with an empty path just to learn
  // where the package is stored.
  VersionInfo Info(const std::string& url_path, const Digests& d) const {
    VersionInfo info;
    info.Version = "1.3.0";
    info.Url = base() + url_path;
    info.TempFile = root() / "runtime" / "update" / std::string(kProductKey) / "1.3.0" / "p.zip";
    SignInfo(info, kProductKey, d);
    return info;
  }
  // temp() is the temp_dir given to the updater, so a file left here is the remains of a download.
  // SetUp creates the folder; is_empty would throw if it were missing.
  bool TempFolderEmpty() const { return fs::is_empty(temp()); }
};

TEST_F(DownLoadProcessTest, StoresAndVerifiesAPackageOfKnownLength) {
  const std::string bytes = PackageBytes();
  const auto d = PublishBytes("p.zip", bytes);
  // A 206 reply is accepted here, whereas DownloadFile refuses it; see
  // FetchesVerifiesAndReportsEachFailure.
  for (const std::string path : {"/pkg/p.zip", "/_fault/206/pkg/p.zip", "/_fault/slow/pkg/p.zip"}) {
    SCOPED_TRACE(path);
    auto updater = MakeUpdater();
    Download dl;
    dl.Run(*updater, Info(path, d));
    // The streamed text is evaluated only when the expectation fails, that is when errors has a
    // first element to show.
    EXPECT_TRUE(dl.errors.empty()) << dl.errors.front();
    const auto total = static_cast<std::int64_t>(bytes.size());
    // The opening report (0, total) and the closing one (total, total) are separate entries, so
    // fewer than two means one is missing. The slow transfer must add at least one in between.
    ASSERT_GE(dl.progress.size(), 2u);
    EXPECT_EQ(dl.progress.front(), std::make_pair(std::int64_t{0}, total));
    EXPECT_EQ(dl.progress.back(), std::make_pair(total, total));
    if (path.find("slow") != std::string::npos) {
      EXPECT_GE(dl.progress.size(), 3u);
    }
    EXPECT_EQ(testing::ReadFile(Info(path, d).TempFile), bytes);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(DownLoadProcessTest, WithoutALengthReportsGrowingSizesAndTotalZero) {
  const std::string bytes = PackageBytes();
  const auto d = PublishBytes("p.zip", bytes);
  auto updater = MakeUpdater();
  Download dl;
  dl.Run(*updater, Info("/_fault/nolength/pkg/p.zip", d));
  EXPECT_TRUE(dl.errors.empty());
  ASSERT_FALSE(dl.progress.empty());
  // Even the opening report has total 0, so a caller that computes a percentage must handle a zero
  // divisor.
  EXPECT_EQ(dl.progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  for (const auto& [written, total] : dl.progress) EXPECT_EQ(total, 0);
  EXPECT_EQ(testing::ReadFile(Info("", d).TempFile), bytes);
}

TEST_F(DownLoadProcessTest, ReportsEachFailureOnceAndInstallsNothingUnverified) {
  const std::string bytes = PackageBytes();
  const auto d = PublishBytes("p.zip", bytes);
  struct Case {
    std::string path;
    Digests digests;
    std::string want_prefix;
  };
  // The first three cases have correct digests and fail in the transfer. The last two transfer
  // well but carry one wrong digest: an empty md5 counts as a mismatch rather than as "do not
  // check", and the case with sha1 "0000" keeps the right md5 so that sha1 is what fails.
  const Case cases[] = {
      {"/_fault/404/pkg/p.zip", d, "服务器返回错误: 404 Not Found"},
      {"/_fault/500/pkg/p.zip", d, "服务器返回错误: 500 Internal Server Error"},
      {"/_fault/truncate/pkg/p.zip", d, "复制文件内容失败"},
      {"/pkg/p.zip",
       {"", d.sha1, d.sha256, d.size},
       "文件校验失败:下载文件md5校验失败,请重新下载文件,版本内:,实际:" + d.md5},
      {"/pkg/p.zip",
       {d.md5, "0000", d.sha256, d.size},
       "文件校验失败:下载文件sha1校验失败,请重新下载文件,版本内:0000,实际:" + d.sha1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.want_prefix);
    const VersionInfo info = Info(c.path, c.digests);
    // Starting without the runtime folder makes sure that a file found below was put there by this
    // case.
    fs::remove_all(root() / "runtime");
    auto updater = MakeUpdater();
    Download dl;
    dl.Run(*updater, info);
    // One failure gives one message: a cut transfer, for example, must not be followed by a second
    // report about digests.
    ASSERT_EQ(dl.errors.size(), 1u);
    EXPECT_TRUE(dl.errors[0].starts_with(c.want_prefix)) << dl.errors[0];
    // Nothing unverified is left where a package, or a part of one, is looked for.
    EXPECT_FALSE(fs::exists(info.TempFile));
    EXPECT_FALSE(fs::exists(info.TempFile.string() + ".part"));
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(DownLoadProcessTest, AFailedDownloadLeavesAnEarlierVerifiedPackageInPlace) {
  const std::string bytes = PackageBytes();
  const auto d = PublishBytes("p.zip", bytes);
  auto updater = MakeUpdater();
  Download good;
  good.Run(*updater, Info("/pkg/p.zip", d));
  ASSERT_TRUE(good.errors.empty());
  Download cut;
  // Both runs have the same TempFile. Writing the incoming bytes straight to it would destroy the
  // good package before the cut was noticed.
  cut.Run(*updater, Info("/_fault/truncate/pkg/p.zip", d));
  ASSERT_EQ(cut.errors.size(), 1u);
  EXPECT_EQ(testing::ReadFile(Info("", d).TempFile), bytes);
}

TEST_F(DownLoadProcessTest, ReportsAnUnreachableServerAndABadAddress) {
  auto updater = MakeUpdater();
  // Empty digests are enough, since neither download gets as far as verification.
  VersionInfo info = Info("/pkg/p.zip", {});
  info.Url = "https://127.0.0.1:1/p.zip";
  Download dl;
  dl.Run(*updater, info);
  EXPECT_EQ(dl.errors, std::vector<std::string>{"下载文件失败"});
  // Progress starts with the server's reply, so a connection that fails reports none.
  EXPECT_TRUE(dl.progress.empty());

  // "%zz" is not a valid percent escape, so no request can be built and the message differs from
  // that of a failed connection.
  info.Url = "https://127.0.0.1/a%zz.zip";
  Download bad;
  bad.Run(*updater, info);
  EXPECT_EQ(bad.errors, std::vector<std::string>{"创建请求失败"});
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(DownLoadProcessTest, ReportsATargetFolderThatCannotBeMade) {
  // A plain file named runtime stops the folders below it from being created, even for a user whom
  // permission bits would not stop.
  testing::WriteFile(root() / "runtime", "a file where the folder belongs");
  Download dl;
  dl.Run(*MakeUpdater(), Info("/pkg/p.zip", {}));
  ASSERT_EQ(dl.errors.size(), 1u);
  EXPECT_TRUE(dl.errors[0].starts_with("检查目标目录失败")) << dl.errors[0];
}

TEST_F(DownLoadProcessTest, RefusesASecondDownloadWhileOneRuns) {
  const auto d = PublishBytes("p.zip", PackageBytes());
  auto updater = MakeUpdater();
  Download first;
  // The download thread sets this from its progress callback, so once it is true the first
  // download is known to hold the slot. The slow path keeps it running while the second is tried.
  std::atomic<bool> started{false};
  std::jthread running([&] {
    updater->DownLoadProcess(
        Info("/_fault/slow/pkg/p.zip", d),
        [&](std::int64_t written, std::int64_t total) {
          first.progress.emplace_back(written, total);
          started = true;
        },
        [&](const std::string& text) { first.errors.push_back(text); });
  });
  ASSERT_TRUE(testing::WaitFor([&] { return started.load(); }));
  Download second;
  second.Run(*updater, Info("/pkg/p.zip", d));
  EXPECT_EQ(second.errors, std::vector<std::string>{"已有更新包正在下载,请稍后再试"});
  // The download thread writes to first without a lock, so first.errors may be read only after
  // this join.
  running.join();
  EXPECT_TRUE(first.errors.empty());
  Download third;
  third.Run(*updater, Info("/pkg/p.zip", d));
  EXPECT_TRUE(third.errors.empty()) << "the next download runs once the first has ended";
}

class StalledDownloadTest : public UpdateServerTest {
 protected:
  // SetUp passes this to the server. It must stay well above the client's limits below, or the
  // server would resume before the client gives up.
  int StallSeconds() const override { return 20; }
};

TEST_F(StalledDownloadTest, DownFileGivesUpWhenNoByteArrives) {
  PublishBytes("p.zip", std::string(100000, 'x'));
  KavupdateOptions options = Options();
  // One second of silence ends the transfer, against the server's pause of 20 seconds.
  options.stall_timeout = std::chrono::seconds(1);
  Kavupdate updater(root(), std::string(kExecName), options);
  // No digests or signature are filled in, because the transfer has to fail before verification.
  VersionInfo info;
  info.Url = base() + "/_fault/stall/pkg/p.zip";
  info.TempFile = root() / "runtime" / "update" / "k" / "1.0.0" / "p.zip";
  const auto start = std::chrono::steady_clock::now();
  auto r = updater.DownloadFile(info);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("下载文件失败:")) << r.error().message;
  // The bound lies below the server's 20 second pause, so passing it shows that the client gave up
  // and did not wait for the rest.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(fs::exists(info.TempFile)) << "a cut transfer never sits where a package belongs";
  EXPECT_FALSE(fs::exists(info.TempFile.string() + ".part"));
}

// The server sends half the package, then nothing for 20 s; each way of giving
// up below ends the download well before the rest would come.
TEST_F(StalledDownloadTest, ConsoleDownloadGivesUpOnAStallAndFreesItsSlot) {
  const auto d = PublishBytes("p.zip", std::string(100000, 'x'));
  KavupdateOptions options = Options();
  options.stall_timeout = std::chrono::seconds(1);
  Kavupdate updater(root(), std::string(kExecName), options);
  VersionInfo info;
  info.Url = base() + "/_fault/stall/pkg/p.zip";
  info.TempFile = root() / "runtime" / "update" / "p" / "1.3.0" / "p.zip";
  SignInfo(info, kProductKey, d);
  Download stalled;
  stalled.Run(updater, info);
  ASSERT_EQ(stalled.errors.size(), 1u);
  EXPECT_TRUE(stalled.errors[0].starts_with("复制文件内容失败")) << stalled.errors[0];
  EXPECT_FALSE(fs::exists(info.TempFile));

  // The same updater and record are used again with another address. Success shows that the slot
  // was released, and that Url may change after SignInfo.
  info.Url = base() + "/pkg/p.zip";
  Download next;
  next.Run(updater, info);
  EXPECT_TRUE(next.errors.empty()) << next.errors.front();
}

TEST_F(StalledDownloadTest, ConsoleDownloadEndsWhenStopIsRequested) {
  const auto d = PublishBytes("p.zip", std::string(100000, 'x'));
  auto updater = MakeUpdater();
  VersionInfo info;
  info.Url = base() + "/_fault/stall/pkg/p.zip";
  info.TempFile = root() / "runtime" / "update" / "p" / "1.3.0" / "p.zip";
  SignInfo(info, kProductKey, d);
  // A source of its own is needed: the lambda takes no token, so the one inside the jthread never
  // reaches the download.
  std::stop_source stop;
  std::atomic<bool> receiving{false};  // the reply's head is in
  std::atomic<bool> ended{false};
  std::vector<std::string> errors;
  std::jthread download([&] {
    updater->DownLoadProcess(
        info, [&](std::int64_t, std::int64_t) { receiving = true; },
        [&](const std::string& text) { errors.push_back(text); }, stop.get_token());
    // Set after the call has returned and errors is complete. The main thread reads errors once it
    // has seen this flag, which makes the read ordered without a join.
    ended = true;
  });
  // Waiting for the first report makes the stop arrive while the body is being received, not
  // before the connection is made.
  ASSERT_TRUE(testing::WaitFor([&] { return receiving.load(); }));
  stop.request_stop();
  ASSERT_TRUE(testing::WaitFor([&] { return ended.load(); }));
  // A requested stop is reported through the error callback like a failure, and once.
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_FALSE(fs::exists(info.TempFile));
}

using DownloadFileTest = UpdateServerTest;

TEST_F(DownloadFileTest, FetchesVerifiesAndReportsEachFailure) {
  const auto d = PublishBytes("k.zip", "updater package");
  auto updater = MakeUpdater();
  VersionInfo info;
  info.TempFile =
      root() / "runtime" / "update" / std::string(kUpdaterProductKey) / "2.0.0" / "k.zip";
  // The record is signed once and reused with different addresses below, so the packages that must
  // succeed all have the same bytes.
  SignInfo(info, kUpdaterProductKey, d);

  info.Url = base() + "/pkg/k.zip";
  auto ok = updater->DownloadFile(info);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(testing::ReadFile(info.TempFile), "updater package");

  PublishBytes("my k.zip", "updater package");
  info.Url = base() + "/pkg/my k.zip";
  EXPECT_TRUE(updater->DownloadFile(info).has_value()) << "a space in the path is sent escaped";

  info.Url = base() + "/_fault/redirect/pkg/k.zip";
  EXPECT_TRUE(updater->DownloadFile(info).has_value()) << "redirects are followed";

  // A transfer cut short leaves nothing where the package belongs.
  fs::remove(info.TempFile);
  info.Url = base() + "/_fault/truncate/pkg/k.zip";
  EXPECT_TRUE(updater->DownloadFile(info).error().message.starts_with("下载文件失败:"));
  EXPECT_FALSE(fs::exists(info.TempFile));
  EXPECT_FALSE(fs::exists(info.TempFile.string() + ".part"));

  // A file that fails verification is deleted and fetched once more.
  info.Url = base() + "/_fault/corrupt-once/pkg/k.zip";
  ok = updater->DownloadFile(info);
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(testing::ReadFile(info.TempFile), "updater package");

  info.Url = base() + "/pkg/missing.zip";
  EXPECT_EQ(updater->DownloadFile(info).error().message,
            "下载文件失败:Down load file fail,return code:404");

  // Unlike DownLoadProcess, this method treats a partial-content status as an error.
  info.Url = base() + "/_fault/206/pkg/k.zip";
  EXPECT_EQ(updater->DownloadFile(info).error().message,
            "下载文件失败:Down load file fail,return code:206");

  info.Url = base() + "/pkg/k.zip";
  // The md5 is still right, so the sha1 comparison is the one that fails, and the message shows
  // both values. The old package is removed so that the checks after it see this call's result.
  info.ShaHash = "0";
  fs::remove(info.TempFile);
  EXPECT_EQ(updater->DownloadFile(info).error().message,
            "下载文件校验失败:下载文件sha1校验失败,请重新下载文件,版本内:0,实际:" + d.sha1);
  EXPECT_FALSE(fs::exists(info.TempFile));
  EXPECT_FALSE(fs::exists(info.TempFile.string() + ".part"));

  // The downloads above have already made runtime/update, so a plain file can be put where the
  // next version folder's parent would go.
  testing::WriteFile(root() / "runtime" / "update" / "blocked", "file");
  info.TempFile = root() / "runtime" / "update" / "blocked" / "1" / "k.zip";
  EXPECT_TRUE(updater->DownloadFile(info).error().message.starts_with(
      "下载文件失败,无法创建升级包临时目录:"));
}

class CheckUpdateTest : public ExternalUpdaterTest {
 protected:
  // Publishes the package first, because the version file needs its digests. With good_digests
  // false just the md5 is spoiled, so a refusal can be traced to that comparison.
  void PublishUpdater(const std::string& version, bool good_digests = true) {
    auto d = PublishPackage("kavupdate-" + version + ".zip",
                            {{std::string(kExecName), "updater " + version}});
    if (!good_digests) d.md5 = "0123";
    WriteVersionFile(kUpdaterProductKey,
                     VersionIni(version, "pkg/kavupdate-" + version + ".zip", d));
  }
};

TEST_F(CheckUpdateTest, InstallsAMissingUpdater) {
  PublishUpdater("2.0.0");
  auto updater = MakeUpdater();
  auto r = updater->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // True means that an updater was installed; false, as in the next test, that the present one was
  // current. Version() keeps what was found beforehand, "0.0.0" when there was none, and does not
  // move to the new version.
  EXPECT_TRUE(*r);
  EXPECT_EQ(updater->Version(), "0.0.0");
  EXPECT_EQ(testing::ReadFile(Exe()), "updater 2.0.0");
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
  // The mask perms::all covers the nine read, write and execute bits and leaves out set-id and
  // sticky bits.
  EXPECT_EQ(fs::status(Exe()).permissions() & fs::perms::all, fs::perms(0755));
#endif
}

TEST_F(CheckUpdateTest, DownloadsNothingWhenTheUpdaterIsCurrent) {
  PublishUpdater("2.0.0");
  InstallFakeUpdater(root(), std::string(kExecName), "2.0.0");
  auto updater = MakeUpdater();
  auto r = updater->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(*r);
  EXPECT_EQ(updater->Version(), "2.0.0");
  // The request for the version file does not contain "/pkg/", so it is not counted.
  EXPECT_EQ(PackageRequests(), 0);
}

TEST_F(CheckUpdateTest, ReplacesAnOlderUpdaterUsingAPackageAlreadyThere) {
  PublishUpdater("2.0.0");
  InstallFakeUpdater(root(), std::string(kExecName), "1.9");
  auto first = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(PackageRequests(), 1);

  // Puts the old updater back but leaves the downloaded package. A new Kavupdate is used as well,
  // so the reuse must rest on the file on disk and not on an object's memory.
  InstallFakeUpdater(root(), std::string(kExecName), "1.9");
  auto second = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(second.has_value() && *second);
  // The count runs over the server's whole log, so a second download would make it 2.
  EXPECT_EQ(PackageRequests(), 1) << "the verified package at TempFile is used again";
  EXPECT_EQ(testing::ReadFile(Exe()), "updater 2.0.0");
}

TEST_F(CheckUpdateTest, NeverUnpacksAnUnverifiedPackage) {
  PublishUpdater("2.0.0", /*good_digests=*/false);
  auto updater = MakeUpdater();
  auto downloaded = updater->CheckUpdate();
  ASSERT_FALSE(downloaded.has_value());
  EXPECT_TRUE(downloaded.error().message.starts_with("下载文件校验失败:下载文件md5校验失败"))
      << downloaded.error().message;
  EXPECT_EQ(PackageRequests(), 2) << "a package failing verification is fetched once more";
  EXPECT_FALSE(fs::exists(Exe()));
  const fs::path package = root() / "runtime" / "update" / std::string(kUpdaterProductKey) /
                           "2.0.0" / "kavupdate-2.0.0.zip";
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(package.string() + ".part"));
}

// A package cut short by an earlier run (a stall, a network cut, a quit, or an
// older version of the program that wrote straight to TempFile) must not block
// every later start.
TEST_F(CheckUpdateTest, ReplacesAPackageThatFailsVerificationByANewDownload) {
  PublishUpdater("2.0.0");
  const fs::path package = root() / "runtime" / "update" / std::string(kUpdaterProductKey) /
                           "2.0.0" / "kavupdate-2.0.0.zip";
  const std::string whole = testing::ReadFile(files() / "pkg" / "kavupdate-2.0.0.zip");
  fs::create_directories(package.parent_path());
  // Half of the real package stands for nothing valid: it fails verification, is discarded and is
  // fetched anew. That rejection costs no request, hence the count of 1 below.
  testing::WriteFile(package, whole.substr(0, whole.size() / 2));
  testing::WriteFile(package.string() + ".part", "left by a download that was cut off");
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(*r);
  EXPECT_EQ(PackageRequests(), 1);
  EXPECT_EQ(testing::ReadFile(package), whole);
  EXPECT_FALSE(fs::exists(package.string() + ".part"));
  EXPECT_EQ(testing::ReadFile(Exe()), "updater 2.0.0");
}

// Each file goes in through a new file renamed over the old one: the old file
// is never cut and rewritten in place, so a crash mid-copy cannot leave a broken
// updater, and a second name of the old file keeps the old bytes.
TEST_F(CheckUpdateTest, InstallsEachFileByRenameKeepingItsPermissions) {
  PublishUpdater("2.0.0");
  InstallFakeUpdater(root(), std::string(kExecName), "1.9");
  const std::string old_updater = testing::ReadFile(Exe());
  // Both names refer to one file. Writing in place would change what old-updater reads, while a
  // rename moves the updater's name to a new file and leaves the old bytes here.
  fs::create_hard_link(Exe(), root() / "old-updater");
  // Differs from the 0755 a fresh install gets, so finding 0775 afterwards shows that the mode was
  // taken from the replaced file.
  fs::permissions(Exe(), fs::perms(0775));
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testing::ReadFile(Exe()), "updater 2.0.0");
  EXPECT_EQ(testing::ReadFile(root() / "old-updater"), old_updater);
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
  EXPECT_EQ(fs::status(Exe()).permissions() & fs::perms::all, fs::perms(0775));
#endif
  // No temporary file is left beside the installed ones.
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// An install cut short leaves "<file>.tmp-<digits>" beside its target; the next
// install clears them. Each new file is synced with its final mode, so a power
// cut cannot leave an updater that no longer runs.
TEST_F(CheckUpdateTest, ClearsCopiesOfACutInstallAndSyncsEachFileWithItsMode) {
  PublishUpdater("2.0.0");
  InstallFakeUpdater(root(), std::string(kExecName), "1.9");
  const std::string exe = std::string(kExecName);
  const std::vector<fs::path> stale = {root() / (exe + ".tmp-123"), root() / (exe + ".tmp-4567")};
  // These must survive: the first has another base name, the second a suffix that is not all
  // digits. Clearing by ".tmp-" alone would delete them.
  const std::vector<fs::path> kept = {root() / "notes.tmp-5", root() / (exe + ".tmp-x1")};
  for (const auto& p : stale) testing::WriteFile(p, "cut short");
  for (const auto& p : kept) testing::WriteFile(p, "not ours");

  std::map<std::string, fs::perms> synced_modes;
  // The observer reads the mode at the moment of the sync, so a mode set afterwards would show up
  // as the wrong value. Names without ".tmp-" are skipped; "name.tmp-42" is recorded under "name".
  platform::SetSyncObserver([&](const fs::path& p) {
    const std::string name = p.filename().string();
    if (name.find(".tmp-") == std::string::npos) return;
    synced_modes[name.substr(0, name.find(".tmp-"))] = fs::status(p).permissions() & fs::perms::all;
  });
  // Clears the observer on every way out, including an ASSERT that returns early. Being declared
  // after synced_modes it is destroyed first, so the observer never refers to a map that is gone.
  struct Reset {
    ~Reset() { platform::SetSyncObserver(nullptr); }
  } reset;
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  // Checked before the lookup below, where operator[] would quietly add an empty entry if the
  // updater had been recorded under another name.
  ASSERT_EQ(synced_modes.size(), 1u);
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
  EXPECT_EQ(synced_modes[exe] & fs::perms(0755), fs::perms(0755));
#endif
}

TEST_F(CheckUpdateTest, FailsWhenTheServerHasNoVersionFile) {
  // Nothing was published, so the version request gets a 404. CheckUpdate returns the version
  // check's message as it is, an error and not a false for "no update".
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "检查更新失败，请求失败，状态码: 404");
}

}  // namespace
}  // namespace quorvel::update::test
