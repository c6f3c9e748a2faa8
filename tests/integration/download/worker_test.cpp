// Downloads through real HTTP from the simulator's package server into real
// folders: the success path and every failure of one attempt.
#include "download/worker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "download/resume.h"
#include "download/task_file.h"
#include "download_fixture.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "platform/utf8_path.h"
#include "small_volume.h"
#include "support/http_client.h"

namespace quorvel::download {
namespace {

using factorysim::Fault;

// Sets a fault or an awkward task on the simulator, runs the download, then checks what is left in
// memory, on disk and in the simulator's records. Most tests go through the Manager: Start(),
// AddTask(), Wait(), then Get(). WorkerTest calls one Worker directly and reads its
// AttemptOutcome. Changes to http_ and free_space_ are made before Start(), and faults are cleared
// before a retry that should succeed. The sync observer is a global hook, so tests that set one
// remove it through a destructor, even when an ASSERT leaves early.
bool HasTmpFile(const std::filesystem::path& dir) {
  for (const auto& f : FilesUnder(dir)) {
    if (f.extension() == ".tmp") return true;
  }
  return false;
}
// SavePath is UTF-8 text, so it is converted explicitly instead of relying on the platform's
// narrow encoding.
bool HasTmpFile(const std::string& utf8_dir) {
  return HasTmpFile(platform::PathFromUtf8(utf8_dir));
}

/// "MM-DD hh:mm:ss: " followed by `rest`.
void ExpectTimePrefixed(const std::string& msg, const std::string& rest) {
  static const std::regex prefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d: )");
  std::smatch m;
  // A failed ASSERT returns only from this helper; the calling test goes on.
  ASSERT_TRUE(std::regex_search(msg, m, prefix)) << msg;
  // Only the start of the text after the 16-character prefix is compared, so a caller can pass
  // "创建目录失败: " and leave the system's own reason open.
  EXPECT_EQ(msg.substr(m.length()).substr(0, rest.size()), rest) << msg;
}

TEST_F(DownloadTest, DownloadsUnpacksReportsAndRecordsTheFinishedTask) {
  Manager& m = Start();
  // Set before the task is added, because the download log sent for that task must carry this
  // token.
  m.SetLoginToken("tok-1");
  const Task task = TaskFor(0);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());

  const Task done = Get(task.URL);
  EXPECT_EQ(done.Status, kStatusDone);
  EXPECT_EQ(done.ErrorMsg, "");
  EXPECT_FALSE(IsZeroTime(done.CreatedAt));
  EXPECT_FALSE(IsZeroTime(done.StartedAt));
  EXPECT_FALSE(IsZeroTime(done.FinishedAt));
  for (const auto& file : sim_->PackageFiles(task.ProductInfo.FileName)) {
    EXPECT_EQ(testing::ReadFile(platform::PathFromUtf8(task.SavePath) /
                                platform::PathFromUtf8(file.path)),
              file.data)
        << file.path;
  }
  EXPECT_FALSE(HasTmpFile(task.SavePath));
  // The archive must not be left under its own name either, only its unpacked files.
  EXPECT_FALSE(
      std::filesystem::exists(platform::PathFromUtf8(task.SavePath) / task.ProductInfo.FileName));

  const auto logs = sim_->DownLogs();
  ASSERT_EQ(logs.size(), 1U);
  EXPECT_EQ(logs[0].token, "tok-1");
  // The id travels as a JSON string: an ID of 7 gives {"fdid":"7"}, not a bare number.
  EXPECT_TRUE(logs[0].fdid_is_string);
  EXPECT_EQ(logs[0].body, R"({"fdid":")" + std::to_string(task.ProductInfo.ID) + R"("})");
  for (const auto& r : sim_->Requests()) {
    // The download log call is among the recorded requests too; the header checks are for package
    // requests only.
    if (r.path.find("/packages/") == std::string::npos) continue;
    EXPECT_EQ(r.header("User-Agent"), "quorvels/1.0");
    EXPECT_EQ(r.header("Accept"), "*/*");
  }

  // Get() reads the manager's memory; decoding the file shows that the finished state was saved as
  // well.
  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1U);
  EXPECT_EQ((*saved)[0].Status, kStatusDone);
}

/// A Worker of its own, on a client set up as the manager's, with no manager.
class WorkerTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    WorkerOptions options;
    options.disk_reserve = 0;  // as the manager's tests: no dependence on the host's disk
    worker_ = std::make_unique<Worker>(client_, *logger_, std::move(options));
  }

  // Nobody holds the temporary stop source, so no stop can be requested during the attempt. The
  // progress is discarded, as only the outcome is tested.
  AttemptOutcome Attempt(const Task& task) {
    ProgressRecord progress;
    return worker_->Attempt(task, std::stop_source().get_token(), progress);
  }

  // Declared before worker_, so it is destroyed after the Worker that was built on it.
  support::HttpClient client_{DownloadClientOptions(HttpSettings{})};
  std::unique_ptr<Worker> worker_;
};

TEST_F(WorkerTest, EveryPackageFaultEndsInItsOutcomeAndTextKeepingOnlyAResumablePart) {
  const Task probe = TaskFor(0);
  auto archive = sim_->PackageArchive(probe.ProductInfo.FileName);
  ASSERT_TRUE(archive);
  const auto size = static_cast<long long>(std::filesystem::file_size(*archive));

  using Kind = AttemptOutcome::Kind;
  struct Case {
    Fault fault;
    Kind kind;
    std::string text;  // the whole failure text, before "[<address>]" if `tagged`
    bool tagged = false;
    bool part_kept = false;  // cut off by the link from a server that serves ranges
  };
  // The order matters: the hostile archive is entry 5, and the checks after the loop look for its
  // files in "case5". Sizes are halved as integers, so a 1001-byte package would read "期望 1001, 实际
  // 500".
  const std::vector<Case> cases = {
      {Fault::kPackageNotFound, Kind::kFailed, "下载文件失败: 状态码：404", true},
      {Fault::kShortBody, Kind::kFailed,
       "文件大小不匹配: 期望 " + std::to_string(size) + ", 实际 " + std::to_string(size / 2), false,
       true},
      {Fault::kNotZip, Kind::kFailed, "无效的ZIP文件: Unrecognized archive format"},
      {Fault::kDropMidBody, Kind::kFailed,
       "保存文件失败: transfer closed with outstanding read data remaining", false, true},
      {Fault::kNoContentLength, Kind::kDone, ""},
      {Fault::kHostileArchive, Kind::kDone, ""},
  };
  // A finished package whose folder must survive every failing one untouched.
  const Task keeper = TaskFor(1);
  // Finished before the loop and compared byte for byte after it, so damage done by any of the
  // cases shows up.
  ASSERT_EQ(Attempt(keeper).kind, Kind::kDone);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(factorysim::FaultName(cases[i].fault)));
    sim_->ClearFaults();
    sim_->SetFault(cases[i].fault);
    // Each case gets its own folder and its own address, so a part kept by an earlier case can't
    // be picked up and resumed by a later one.
    Task task = TaskFor(0, "case" + std::to_string(i));
    task.URL += "?case=" + std::to_string(i);
    const AttemptOutcome got = Attempt(task);
    EXPECT_EQ(got.kind, cases[i].kind);
    // A tagged text ends with the full address, including the "?case=" suffix added above.
    EXPECT_EQ(got.error.message, cases[i].text + (cases[i].tagged ? "[" + task.URL + "]" : ""));
    EXPECT_EQ(HasTmpFile(task.SavePath), cases[i].part_kept);
    // The part and its validator are kept or removed together; a part alone could not be checked
    // against the server's file when resuming.
    EXPECT_EQ(std::filesystem::exists(ValidatorPath(PackageTempPath(task))), cases[i].part_kept);
  }
  sim_->ClearFaults();
  for (const auto& file : sim_->PackageFiles(keeper.ProductInfo.FileName)) {
    EXPECT_EQ(testing::ReadFile(platform::PathFromUtf8(keeper.SavePath) /
                                platform::PathFromUtf8(file.path)),
              file.data)
        << file.path;
  }

  // The hostile archive's extra entries are skipped: nothing outside the folder,
  // no links, no name holding "..".
  const std::filesystem::path hostile = box_ / "dl" / "case5";
  // Seen from "dl/case5", these are where entries named "../x" and "../../x" would land.
  EXPECT_FALSE(std::filesystem::exists(box_ / "dl" / "x"));
  EXPECT_FALSE(std::filesystem::exists(box_ / "x"));
  for (const auto& f : FilesUnder(box_.path())) {
    // is_symlink looks at the entry itself and does not follow it, so a dangling link is caught
    // too.
    EXPECT_FALSE(std::filesystem::is_symlink(f)) << f;
    EXPECT_EQ(f.filename().string().find(".."), std::string::npos) << f;
  }
  for (const auto& file : sim_->PackageFiles(probe.ProductInfo.FileName)) {
    EXPECT_TRUE(std::filesystem::exists(hostile / platform::PathFromUtf8(file.path))) << file.path;
  }
}

TEST_F(DownloadTest, ARetriedTaskThatSucceedsKeepsItsEarlierErrorText) {
  Manager& m = Start();
  sim_->SetFault(Fault::kPackageNotFound);
  const Task task = TaskFor(0);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const std::string first_error = Get(task.URL).ErrorMsg;
  ASSERT_FALSE(first_error.empty());
  // A failed attempt must not be reported to the factory system as a download.
  EXPECT_TRUE(sim_->DownLogs().empty());

  sim_->ClearFaults();
  ASSERT_TRUE(m.RetryTask(task.URL));
  EXPECT_TRUE(m.Wait());
  const Task done = Get(task.URL);
  EXPECT_EQ(done.Status, kStatusDone);
  // An error text therefore does not mean that a task failed; only Status tells.
  EXPECT_EQ(done.ErrorMsg, first_error);
}

TEST_F(DownloadTest, APackageNameWithSeparatorsKeepsItsTemporaryFileInTheCustomerFolder) {
  // The name comes from the factory system's order number.
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (box_ / "shop" / "customer").string();
  // Joined unchanged to "shop/customer", this name would climb to the box, pass through "escaped"
  // and end directly in the box. The address was already built by TaskFor(), so the package is
  // still found on the server.
  task.ProductInfo.FileName = "../../escaped/../" + task.ProductInfo.FileName;
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(task.URL).Status, kStatusDone) << Get(task.URL).ErrorMsg;
  EXPECT_FALSE(std::filesystem::exists(box_ / "escaped"));
  // The empty last component adds a trailing separator, so a sibling such as "customer2" does not
  // pass the prefix test below.
  const auto customer = (box_ / "shop" / "customer" / "").string();
  for (const auto& f : FilesUnder(box_.path())) {
    const auto rel = std::filesystem::relative(f, box_.path()).generic_string();
    // The program's own logs and state files belong outside the customer folder.
    if (rel.starts_with("logs/") || rel.starts_with("runtime/")) continue;
    EXPECT_TRUE(f.string().starts_with(customer)) << f;
  }
}

TEST_F(DownloadTest, ACustomerFolderThatCannotBeCreatedFailsTheTask) {
  // A regular file in the way stops folder creation even for root, which a permission bit would
  // not.
  testing::WriteFile(box_ / "blocker", "a file where a folder should go");
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (box_ / "blocker" / "customer").string();
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  ExpectTimePrefixed(got.ErrorMsg, "创建目录失败: ");
}

TEST_F(DownloadTest, AnUnreachableFactoryForTheDownloadLogStillFinishesTheTaskQuietly) {
  Manager& m = Start();
  Task task = TaskFor(0);
  // Only the log call goes to this port, where nothing is expected to listen; the package address
  // still points at the simulator.
  task.FactoryDomain = "http://127.0.0.1:1";
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(task.URL).Status, kStatusDone);
  EXPECT_EQ(Log().find("\tERROR\t"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\tWARN\t"), std::string::npos) << Log();
}

TEST_F(DownloadTest, AFullDiskFailsTheSaveAndLeavesNoTemporaryFile) {
  std::string why_not;
  // The volume has about 24 KiB free, which must stay less than the package needs, or the disk
  // would not fill.
  const auto small = testing::SmallVolume::Make(box_ / "full", 24 * 1024, why_not);
  if (!small) GTEST_SKIP() << why_not;
  const auto full = small->path();
  // Without a declared length the package is not refused up front, and with the
  // volume said to be roomy the free-space claims pass too: the disk fills while
  // the package is written.
  sim_->SetFault(Fault::kNoContentLength);
  // Reports 1 TiB free whatever the path.
  free_space_ = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(1ULL << 40);
  };
  Manager& m = Start();
  Task task = TaskFor(0);
  task.SavePath = (full / "customer").string();
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  ExpectTimePrefixed(got.ErrorMsg, "保存文件失败: ");
  EXPECT_NE(got.ErrorMsg.find("no space left"), std::string::npos) << got.ErrorMsg;
  EXPECT_FALSE(HasTmpFile(full));
  // The volume is a local and is removed before the fixture is torn down, so the manager must have
  // stopped using it by then.
  manager_->Stop();
}

TEST_F(DownloadTest, StopEndsAStalledDownloadPromptlyAndLeavesItAndItsPartForTheNextStart) {
  sim_->SetFault(Fault::kStallMidBody);
  Manager& m = Start(1);
  const Task task = TaskFor(0);
  m.AddTask(task);
  ASSERT_TRUE(testing::WaitFor([&] { return Get(task.URL).Status == kStatusDownloading; }));
  // Stopped once half the package is in.
  const std::filesystem::path tmp = PackageTempPath(task);
  // On error file_size returns the largest value, which is also greater than 0, so a file that
  // does not exist yet is ruled out only by the check of ec.
  ASSERT_TRUE(testing::WaitFor([&] {
    std::error_code ec;
    return std::filesystem::file_size(tmp, ec) > 0 && !ec;
  }));
  m.Stop();
  EXPECT_TRUE(m.Wait());  // returns once stopped
  // A stop is not a failure: the task keeps its downloading state, here and in the saved file
  // below, instead of turning into an error.
  EXPECT_EQ(Get(task.URL).Status, kStatusDownloading);
  EXPECT_TRUE(std::filesystem::exists(ValidatorPath(PackageTempPath(task))));
  EXPECT_TRUE(HasTmpFile(task.SavePath));
  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1U);
  EXPECT_EQ((*saved)[0].Status, kStatusDownloading);
}

/// Every path synced, in order, and where the first save recording a finished
/// task came in that order.
class SyncRecorder {
 public:
  SyncRecorder() {
    platform::SetSyncObserver([this](const std::filesystem::path& p) {
      // Syncs are reported from whichever thread makes them, while the test thread reads the list.
      std::lock_guard lock(mu_);
      synced_.push_back(p.lexically_normal());
      // The task list is read from its temporary file at the moment it is synced. Only the first
      // save containing the finished status counts: if three paths came before it, its index is 3
      // and SyncedBeforeDone() searches entries 0 to 2.
      if (!done_saved_ && p.filename() == "tasks.json.tmp" &&
          testing::ReadFile(p).find(kStatusDone) != std::string::npos) {
        done_saved_ = synced_.size() - 1;
      }
    });
  }
  ~SyncRecorder() { platform::SetSyncObserver(nullptr); }
  // The observer holds this object's address, so a copy would not be the one recording, and its
  // destructor would remove the hook early.
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  /// Whether `path` was synced before the finished task was saved.
  bool SyncedBeforeDone(const std::filesystem::path& path) {
    std::lock_guard lock(mu_);
    // With no finished save seen the answer is false, so a missing save fails the test instead of
    // passing it.
    if (!done_saved_) return false;
    const auto want = path.lexically_normal();
    for (std::size_t i = 0; i < *done_saved_; ++i) {
      if (synced_[i] == want) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::filesystem::path> synced_;
  std::optional<std::size_t> done_saved_;
};

TEST_F(DownloadTest, UnpackedFilesAndTheirFoldersAreOnDiskBeforeTheTaskIsRecordedFinished) {
  // Created before the manager starts, so no sync is missed.
  SyncRecorder syncs;
  Manager& m = Start();
  // The customer folder and the one above it do not exist yet: the worker makes both.
  const Task task = TaskFor(0);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(task.URL).Status, kStatusDone);

  const std::filesystem::path dir = platform::PathFromUtf8(task.SavePath);
  // A new folder's entry is stored in its parent, so the parent has to be synced for the folder to
  // survive a power cut.
  EXPECT_TRUE(syncs.SyncedBeforeDone(dir.parent_path()))
      << "the folder holding the new customer folder";
  EXPECT_TRUE(syncs.SyncedBeforeDone(dir.parent_path().parent_path()));
  const auto files = sim_->PackageFiles(task.ProductInfo.FileName);
  ASSERT_FALSE(files.empty());
  bool nested = false;
  for (const auto& file : files) {
    const auto path = dir / platform::PathFromUtf8(file.path);
    nested = nested || path.parent_path() != dir;
    EXPECT_TRUE(syncs.SyncedBeforeDone(path)) << path;
    EXPECT_TRUE(syncs.SyncedBeforeDone(path.parent_path())) << path.parent_path();
  }
  // Guards the test itself: with a flat package the loop would never check an inner folder.
  EXPECT_TRUE(nested) << "the package should hold an inner folder";
}

TEST_F(DownloadTest, AnExceptionDuringTheAttemptEndsTheTaskAsAnErrorThatCanBeRetried) {
  // The fault strikes while the package is being unpacked, after "下载中" was saved.
  const Task task = TaskFor(0);
  const std::filesystem::path folder = platform::PathFromUtf8(task.SavePath).lexically_normal();
  std::atomic<bool> armed{true};
  platform::SetSyncObserver([&](const std::filesystem::path& p) {
    // Gives "." for the folder itself, a path starting with ".." for anything outside it, and an
    // empty path when the two can't be related.
    const std::filesystem::path inside = p.lexically_normal().lexically_relative(folder);
    // The flag is taken last, so only a path inside the folder uses it up. It throws once, which
    // lets the retry below succeed.
    if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != "." &&
        armed.exchange(false)) {
      throw std::runtime_error("injected fault");
    }
  });
  // Destroyed before armed and folder, which the observer captures by reference.
  struct Reset {
    ~Reset() { platform::SetSyncObserver(nullptr); }
  } reset;
  Manager& m = Start(1);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());

  const Task failed = Get(task.URL);
  EXPECT_EQ(failed.Status, kStatusError);
  ExpectTimePrefixed(failed.ErrorMsg, "下载任务异常: injected fault");
  EXPECT_FALSE(IsZeroTime(failed.FinishedAt));
  EXPECT_FALSE(HasTmpFile(task.SavePath));
  auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1U);
  EXPECT_EQ((*saved)[0].Status, kStatusError);
  EXPECT_EQ((*saved)[0].ErrorMsg, failed.ErrorMsg);

  ASSERT_TRUE(m.RetryTask(task.URL));
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(task.URL).Status, kStatusDone);
}

TEST_F(DownloadTest, ASilentPackageServerFailsTheTaskAtTheHeadLimit) {
  // Accepts connections (the system does, from its backlog) and never answers.
  auto silent = platform::TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(silent);
  // Far below the total limit, so the error text shows which of the two limits ended the attempt.
  http_.head_timeout = std::chrono::milliseconds(1500);
  http_.total_timeout = std::chrono::seconds(100);
  Manager& m = Start(1);
  Task task = TaskFor(0);
  task.URL =
      "http://127.0.0.1:" + std::to_string(silent->port()) + "/p/" + task.ProductInfo.FileName;
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  ExpectTimePrefixed(got.ErrorMsg, "下载文件失败: " + std::string(support::kHttpHeadTimeout) + "[" +
                                       task.URL + "]");
}

TEST_F(DownloadTest, TheDownloadLogCallEndsAtTheReplysHead) {
  // A factory system whose download-log reply never finishes its body.
  httplib::Server factory;
  std::atomic<bool> release{false};
  std::atomic<int> calls{0};
  factory.Post("/client/order/downLog", [&](const httplib::Request&, httplib::Response& res) {
    ++calls;
    // The head goes out at once, while the body provider waits until it is released or the client
    // closes the connection.
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      while (!release && sink.is_writable())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sink.done();
      return true;
    });
  });
  const int port = factory.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { factory.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitFor([&] { return factory.is_running(); }));
  // Declared after the serving thread, so it is destroyed first. The flag frees a handler still in
  // its loop and stop() ends the listener; otherwise the jthread's join would wait forever.
  struct Release {
    std::atomic<bool>& flag;
    httplib::Server& server;
    ~Release() {
      flag = true;
      server.stop();
    }
  } release_at_end{release, factory};

  Manager& m = Start(1);
  Task task = TaskFor(0);
  task.FactoryDomain = "http://127.0.0.1:" + std::to_string(port);
  m.AddTask(task);
  // Reading that body would hold the worker for the whole 600 s exchange limit.
  EXPECT_TRUE(testing::WaitFor([&] { return Get(task.URL).Status == kStatusDone; },
                               std::chrono::seconds(30)));
  // The unfinished reply must not count as a failure that makes the worker send the log again.
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace quorvel::download
