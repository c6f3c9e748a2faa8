// Downloads through real HTTP from the simulator's package server into real
// folders: the success path and every failure of one attempt.
#include <gtest/gtest.h>

#include <regex>

#include "download/task_file.h"
#include "download_fixture.h"
#include "platform/process.h"

namespace quorvel::download {
namespace {

using factorysim::Fault;

bool HasTmpFile(const std::filesystem::path& dir) {
  for (const auto& f : FilesUnder(dir)) {
    if (f.extension() == ".tmp") return true;
  }
  return false;
}

/// "MM-DD hh:mm:ss: " followed by `rest`.
void ExpectTimePrefixed(const std::string& msg, const std::string& rest) {
  static const std::regex prefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d: )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(msg, m, prefix)) << msg;
  EXPECT_EQ(msg.substr(m.length()).substr(0, rest.size()), rest) << msg;
}

TEST_F(DownloadTest, DownloadsUnpacksReportsAndRecordsTheFinishedTask) {
  Manager& m = Start();
  m.SetLoginToken("tok-1");
  const Task task = TaskFor(0);
  m.AddTask(task);
  m.Wait();

  const Task done = Get(task.URL);
  EXPECT_EQ(done.Status, kStatusDone);
  EXPECT_EQ(done.ErrorMsg, "");
  EXPECT_FALSE(IsZeroTime(done.CreatedAt));
  EXPECT_FALSE(IsZeroTime(done.StartedAt));
  EXPECT_FALSE(IsZeroTime(done.FinishedAt));
  for (const auto& file : sim_->PackageFiles(task.ProductInfo.FileName)) {
    EXPECT_EQ(testing::ReadFile(std::filesystem::path(task.SavePath) / file.path), file.data)
        << file.path;
  }
  EXPECT_FALSE(HasTmpFile(task.SavePath));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(task.SavePath) /
                                       task.ProductInfo.FileName));

  const auto logs = sim_->DownLogs();
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0].token, "tok-1");
  EXPECT_TRUE(logs[0].fdid_is_string);
  EXPECT_EQ(logs[0].body, R"({"fdid":")" + std::to_string(task.ProductInfo.ID) + R"("})");
  for (const auto& r : sim_->Requests()) {
    if (r.path.find("/packages/") == std::string::npos) continue;
    EXPECT_EQ(r.header("User-Agent"), "quorvels/1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
  }

  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1U);
  EXPECT_EQ((*saved)[0].Status, kStatusDone);
}

TEST_F(DownloadTest, EveryPackageFaultEndsInItsStatusAndTextWithoutTemporaryFiles) {
  const Task probe = TaskFor(0);
  auto archive = sim_->PackageArchive(probe.ProductInfo.FileName);
  ASSERT_TRUE(archive);
  const auto size = static_cast<long long>(std::filesystem::file_size(*archive));

  struct Case {
    Fault fault;
    std::string status;
    std::string text;  // after the time prefix; empty for a success
  };
  const std::vector<Case> cases = {
      {Fault::kPackageNotFound, std::string(kStatusError), "下载文件失败: 状态码：404[" },
      {Fault::kShortBody, std::string(kStatusError),
       "文件大小不匹配: 期望 " + std::to_string(size) + ", 实际 " + std::to_string(size / 2)},
      {Fault::kNotZip, std::string(kStatusError), "无效的ZIP文件: "},
      {Fault::kDropMidBody, std::string(kStatusError), "保存文件失败: "},
      {Fault::kNoContentLength, std::string(kStatusDone), ""},
      {Fault::kHostileArchive, std::string(kStatusDone), ""},
  };
  Manager& m = Start();
  // A finished task that must survive every failing one untouched.
  const Task keeper = TaskFor(1);
  m.AddTask(keeper);
  m.Wait();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(factorysim::FaultName(cases[i].fault)));
    sim_->ClearFaults();
    sim_->SetFault(cases[i].fault);
    Task task = TaskFor(0, "case" + std::to_string(i));
    task.URL += "?case=" + std::to_string(i);
    m.AddTask(task);
    m.Wait();
    const Task got = Get(task.URL);
    EXPECT_EQ(got.Status, cases[i].status);
    if (cases[i].fault == Fault::kPackageNotFound) {
      ExpectTimePrefixed(got.ErrorMsg, "下载文件失败: 状态码：404[" + task.URL + "]");
      EXPECT_EQ(got.ErrorMsg.substr(got.ErrorMsg.find(": ") + 2),
                "下载文件失败: 状态码：404[" + task.URL + "]");
    } else if (!cases[i].text.empty()) {
      ExpectTimePrefixed(got.ErrorMsg, cases[i].text);
    }
    EXPECT_FALSE(HasTmpFile(task.SavePath));
  }
  sim_->ClearFaults();
  EXPECT_EQ(Get(keeper.URL).Status, kStatusDone);
  EXPECT_EQ(m.GetAllTasks().size(), cases.size() + 1);

  // The hostile archive's extra entries are skipped: nothing outside the folder,
  // no links, no name holding "..".
  const std::filesystem::path hostile = box_ / "dl" / "case5";
  EXPECT_FALSE(std::filesystem::exists(box_ / "dl" / "x"));
  EXPECT_FALSE(std::filesystem::exists(box_ / "x"));
  for (const auto& f : FilesUnder(box_.path())) {
    EXPECT_FALSE(std::filesystem::is_symlink(f)) << f;
    EXPECT_EQ(f.filename().string().find(".."), std::string::npos) << f;
  }
  for (const auto& file : sim_->PackageFiles(probe.ProductInfo.FileName)) {
    EXPECT_TRUE(std::filesystem::exists(hostile / file.path)) << file.path;
  }
}

TEST_F(DownloadTest, ARetriedTaskThatSucceedsKeepsItsEarlierErrorText) {
  Manager& m = Start();
  sim_->SetFault(Fault::kPackageNotFound);
  const Task task = TaskFor(0);
  m.AddTask(task);
  m.Wait();
  const std::string first_error = Get(task.URL).ErrorMsg;
  ASSERT_FALSE(first_error.empty());
  EXPECT_TRUE(sim_->DownLogs().empty());

  sim_->ClearFaults();
  ASSERT_TRUE(m.RetryTask(task.URL));
  m.Wait();
  const Task done = Get(task.URL);
  EXPECT_EQ(done.Status, kStatusDone);
  EXPECT_EQ(done.ErrorMsg, first_error);
}

TEST_F(DownloadTest, APackageNameWithSeparatorsKeepsItsTemporaryFileInTheCustomerFolder) {
  // The name comes from the factory system's order number.
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (box_ / "shop" / "customer").string();
  task.ProductInfo.FileName = "../../escaped/../" + task.ProductInfo.FileName;
  m.AddTask(task);
  m.Wait();
  EXPECT_EQ(Get(task.URL).Status, kStatusDone) << Get(task.URL).ErrorMsg;
  EXPECT_FALSE(std::filesystem::exists(box_ / "escaped"));
  const auto customer = (box_ / "shop" / "customer").string() + "/";
  for (const auto& f : FilesUnder(box_.path())) {
    const auto rel = std::filesystem::relative(f, box_.path()).string();
    if (rel.starts_with("logs/") || rel.starts_with("runtime/")) continue;
    EXPECT_TRUE(f.string().starts_with(customer)) << f;
  }
}

TEST_F(DownloadTest, ACustomerFolderThatCannotBeCreatedFailsTheTask) {
  testing::WriteFile(box_ / "blocker", "a file where a folder should go");
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (box_ / "blocker" / "customer").string();
  m.AddTask(task);
  m.Wait();
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  ExpectTimePrefixed(got.ErrorMsg, "创建目录失败: ");
}

TEST_F(DownloadTest, AnUnreachableFactoryForTheDownloadLogStillFinishesTheTaskQuietly) {
  Manager& m = Start();
  Task task = TaskFor(0);
  task.FactoryDomain = "http://127.0.0.1:1";
  m.AddTask(task);
  m.Wait();
  EXPECT_EQ(Get(task.URL).Status, kStatusDone);
  EXPECT_EQ(Log().find("\tERROR\t"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\tWARN\t"), std::string::npos) << Log();
}

TEST_F(DownloadTest, AFullDiskFailsTheSaveAndLeavesNoTemporaryFile) {
  const auto full = box_ / "full";
  std::filesystem::create_directories(full);
  auto mounted = platform::RunAndWait({"mount", "-t", "tmpfs", "-o", "size=24k", "tmpfs",
                                       full.string()});
  if (!mounted || *mounted != 0) GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::filesystem::path dir;
    ~Unmount() { (void)platform::RunAndWait({"umount", dir.string()}); }
  } unmount{full};
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (full / "customer").string();
  m.AddTask(task);
  m.Wait();
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  ExpectTimePrefixed(got.ErrorMsg, "保存文件失败: ");
  EXPECT_NE(got.ErrorMsg.find("no space left"), std::string::npos) << got.ErrorMsg;
  EXPECT_FALSE(HasTmpFile(full));
  manager_->Stop();
}

TEST_F(DownloadTest, StopEndsAStalledDownloadPromptlyAndLeavesItForTheNextStart) {
  sim_->SetFault(Fault::kStallMidBody);
  Manager& m = Start(1);
  const Task task = TaskFor(0);
  m.AddTask(task);
  ASSERT_TRUE(testing::WaitFor([&] { return Get(task.URL).Status == kStatusDownloading; }));
  m.Stop();
  m.Wait();  // returns once stopped
  EXPECT_EQ(Get(task.URL).Status, kStatusDownloading);
  EXPECT_FALSE(HasTmpFile(task.SavePath));
  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1U);
  EXPECT_EQ((*saved)[0].Status, kStatusDownloading);
}

}  // namespace
}  // namespace quorvel::download
