// The task list, its file and the queue operations of a running manager.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <fstream>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "download/task_file.h"
#include "download_fixture.h"

namespace quorvel::download {
namespace {

using factorysim::Fault;
using std::chrono::hours;

TimePoint LocalAt(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return support::LocalMidnight(std::chrono::year_month_day{
             std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}) +
         std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

class ManagerTest : public DownloadTest {
 protected:
  void WriteTasks(const std::vector<Task>& tasks) {
    std::filesystem::create_directories(TasksDir());
    testing::WriteFile(TasksFile(), EncodeTasks(tasks));
  }
  std::vector<Task> SavedTasks() const {
    auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message);
    return saved ? *saved : std::vector<Task>{};
  }
  /// Waits for a commit that leaves `n` tasks in the file.
  bool SavedSoon(std::size_t n) const {
    return testing::WaitFor([&] {
      auto saved = DecodeTasks(testing::ReadFile(TasksFile()));
      return saved && saved->size() == n;
    });
  }
  /// Holds the one worker of `m` with a stalled download and fills the queue
  /// behind it (the stall fault must be on).
  void FillQueueBehindAStall(Manager& m) {
    m.AddTask(Numbered(0));
    ASSERT_TRUE(
        testing::WaitFor([&] { return Get(Numbered(0).URL).Status == kStatusDownloading; }));
    for (int i = 1; i <= static_cast<int>(Manager::kQueueCapacity); ++i) m.AddTask(Numbered(i));
  }
  /// A task that would stall the worker that takes it (while the fault is on).
  Task Numbered(int n) const {
    Task t = TaskFor(0, "same");
    t.URL += "?n=" + std::to_string(n);
    t.Status = std::string(kStatusWaiting);
    return t;
  }
};

TEST_F(ManagerTest, LoadResetsUnfinishedTasksQueuesThemAndKeepsFinishedOnes) {
  Task downloading = TaskFor(0), waiting = TaskFor(1), failed = TaskFor(2), done = TaskFor(0);
  downloading.Status = kStatusDownloading;
  waiting.Status = kStatusWaiting;
  failed.Status = kStatusError;
  failed.ErrorMsg = "old failure";
  done.URL = "http://127.0.0.1:1/finished.zip";
  done.Status = kStatusDone;
  done.ErrorMsg = "kept";
  done.FinishedAt = LocalAt(2024, 5, 1, 12);
  WriteTasks({downloading, waiting, failed, done});
  sim_->SetFault(Fault::kStallMidBody);

  Manager& m = Start(3);
  for (const Task* t : {&downloading, &waiting, &failed}) {
    ASSERT_TRUE(testing::WaitFor([&] { return Get(t->URL).Status == kStatusDownloading; }));
    EXPECT_EQ(Get(t->URL).ErrorMsg, kResetMessage);
  }
  EXPECT_EQ(Get(done.URL), done);
  // The changes made while loading were held back, then written in full.
  EXPECT_TRUE(SavedSoon(4));

  sim_->ClearFaults();
  EXPECT_TRUE(m.Wait());
  // The failed task is a retry, which Wait leaves out.
  EXPECT_TRUE(testing::WaitFor([&] { return Get(failed.URL).Status == kStatusDone; }));
  for (const Task* t : {&downloading, &waiting, &failed})
    EXPECT_EQ(Get(t->URL).Status, kStatusDone);
  EXPECT_EQ(Get(done.URL), done);
}

// One address is one task: a file holding it twice must not download it twice
// (two workers on one folder at once), and a later finished entry is not
// downloaded again because an earlier one was waiting.
TEST_F(ManagerTest, OfTwoEntriesWithOneAddressOnlyTheLaterIsKeptAndQueued) {
  Task first = TaskFor(0, "first"), second = TaskFor(0, "second");
  first.Status = second.Status = kStatusError;
  Task waiting = TaskFor(1, "waiting"), finished = TaskFor(1, "finished");
  waiting.Status = kStatusWaiting;
  finished.Status = kStatusDone;
  WriteTasks({first, waiting, second, finished});
  Manager& m = Start(2);
  ASSERT_TRUE(testing::WaitFor([&] { return m.IsReady(); }));
  EXPECT_TRUE(m.Wait());
  // The failed entry is a retry, which Wait leaves out.
  ASSERT_TRUE(testing::WaitFor([&] { return Get(first.URL).Status == kStatusDone; }));
  EXPECT_EQ(m.GetAllTasks().size(), 2U);
  EXPECT_EQ(Get(first.URL).SavePath, second.SavePath);
  EXPECT_EQ(Get(finished.URL), finished);
  int package_requests = 0;
  for (const auto& r : sim_->Requests()) package_requests += r.path.find("/packages/") == 0;
  EXPECT_EQ(package_requests, 1);
}

TEST_F(ManagerTest, ADamagedTaskFileIsBackedUpLoggedAndReplacedByTheNextSave) {
  const std::vector<std::string> damaged = {
      "[{\"Status\": \"下载完成\", \"URL\": ",  // cut off mid-write
      R"([{"Status":"下载完成","OrderInfo":{"CurrentFC":"7"}}])",
  };
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(damaged[i]);
    std::filesystem::remove_all(TasksDir());
    WriteTasks({});
    testing::WriteFile(TasksFile(), damaged[i]);
    Manager& m = Start();
    EXPECT_TRUE(m.GetAllTasks().empty());
    std::vector<std::filesystem::path> backups;
    for (const auto& e : std::filesystem::directory_iterator(TasksDir())) {
      if (std::regex_match(e.path().filename().string(),
                           std::regex(R"(tasks\.json\.bak\.\d{14})"))) {
        backups.push_back(e.path());
      }
    }
    ASSERT_EQ(backups.size(), 1U);
    EXPECT_EQ(testing::ReadFile(backups[0]), damaged[i]);
    const std::string log = Log();
    EXPECT_NE(log.find("任务文件损坏，已创建备份"), std::string::npos);
    // The path as a JSON string: Windows separators come escaped.
    const std::string backup = nlohmann::json(backups[0].string()).dump();
    EXPECT_NE(log.find("\"backup\": " + backup), std::string::npos) << log;

    m.AddTask(TaskFor(i));
    EXPECT_TRUE(m.Wait());
    EXPECT_EQ(SavedTasks().size(), 1U);
    manager_->Stop();
    manager_.reset();
  }
}

TEST_F(ManagerTest, AnUnreadableTaskFileIsKeptBeforeAnythingIsWritten) {
  std::filesystem::create_directories(TasksFile());  // a folder: reading it fails
  testing::WriteFile(TasksFile() / "inside", "precious");
  Manager& m = Start();
  EXPECT_NE(Log().find("Failed to load tasks"), std::string::npos);
  m.AddTask(TaskFor(0));
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(SavedTasks().size(), 1U);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(TasksDir())) {
    kept = kept || std::filesystem::exists(e.path() / "inside");
  }
  EXPECT_TRUE(kept);
}

// Start-up finds the files a save may leave: a temporary file that decodes is
// the newest commit (its rename did not happen) and is never lost; one that
// does not decode was cut short and tasks.json is the newest.
TEST_F(ManagerTest, TheNewestCommitIsNeverLostAtLoad) {
  Task older = TaskFor(0), newer = TaskFor(1);
  older.Status = newer.Status = kStatusDone;
  const std::string old_text = EncodeTasks({older});
  const std::string new_text = EncodeTasks({newer});
  const std::string cut = new_text.substr(0, new_text.size() / 2);
  const auto tmp = std::filesystem::path(TasksFile().string() + ".tmp");
  enum class Main { kNone, kOlder, kUnreplaceable };
  struct Case {
    const char* name;
    Main main;
    std::optional<std::string> tmp;
    std::vector<Task> loaded;
    std::optional<std::string> file_after;  // tasks.json afterwards, if a file
    bool newest_in_backup = false;          // the newer list kept as tasks.json.bak.*
  };
  const Case cases[] = {
      {"only tasks.json", Main::kOlder, std::nullopt, {older}, old_text},
      {"only a complete tmp", Main::kNone, new_text, {newer}, new_text},
      {"both, tmp complete", Main::kOlder, new_text, {newer}, new_text},
      {"both, tmp cut short", Main::kOlder, cut, {older}, old_text},
      {"both, tmp empty", Main::kOlder, "", {older}, old_text},
      {"only a cut tmp", Main::kNone, cut, {}, std::nullopt},
      {"tmp complete, tasks.json cannot be replaced",
       Main::kUnreplaceable,
       new_text,
       {newer},
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(TasksDir());
    std::filesystem::create_directories(TasksDir());
    if (c.main == Main::kOlder) testing::WriteFile(TasksFile(), old_text);
    if (c.main == Main::kUnreplaceable) {
      // A folder in its place refuses the rename, as a handle held by another
      // program does on Windows.
      testing::WriteFile(TasksFile() / "inside", "x");
    }
    if (c.tmp) testing::WriteFile(tmp, *c.tmp);

    Manager& m = Start();
    EXPECT_EQ(m.GetAllTasks(), c.loaded);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    if (c.file_after) {
      EXPECT_EQ(testing::ReadFile(TasksFile()), *c.file_after);
    } else if (c.main == Main::kNone) {
      EXPECT_FALSE(std::filesystem::exists(TasksFile()));
    }
    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(TasksDir())) {
      if (e.path().filename().string().starts_with("tasks.json.bak.")) {
        backups.push_back(testing::ReadFile(e.path()));
      }
    }
    EXPECT_EQ(backups,
              c.newest_in_backup ? std::vector<std::string>{new_text} : std::vector<std::string>{});
    manager_->Stop();
    manager_.reset();
  }
}

// Loading that stops part way (the allocations of a long list can throw) must
// not let the first save replace tasks.json with the part that was read.
TEST_F(ManagerTest, ALoadCutShortByAnExceptionNeverLetsASaveReplaceTheFile) {
  std::vector<Task> stored;
  for (std::size_t i = 0; i < 3; ++i) {
    stored.push_back(TaskFor(i));
    stored.back().Status = kStatusDone;
  }
  WriteTasks(stored);
  const std::string original = testing::ReadFile(TasksFile());
  int read = 0;
  load_observer_ = [&read](const Task&) {
    if (++read == 2) throw std::bad_alloc();
  };
  Manager& m = Start();
  EXPECT_NE(Log().find("任务列表加载失败，任务文件保持不变"), std::string::npos);

  Task fresh = TaskFor(0, "fresh");
  fresh.URL += "?fresh";
  m.AddTask(fresh);
  const auto saved = m.Wait();
  EXPECT_FALSE(saved) << "a save reported done while the file was kept";
  EXPECT_EQ(Get(fresh.URL).Status, kStatusDone);
  EXPECT_EQ(testing::ReadFile(TasksFile()), original);
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(TasksDir())) {
    if (e.path().filename().string().starts_with("tasks.json.bak.")) {
      backups.push_back(testing::ReadFile(e.path()));
    }
  }
  EXPECT_EQ(backups, std::vector<std::string>{original});
  manager_->Stop();
  EXPECT_EQ(testing::ReadFile(TasksFile()), original) << "nor by the last save at shutdown";

  // The next start reads the whole file.
  load_observer_ = {};
  EXPECT_EQ(Start().GetAllTasks().size(), 3U);
}

// Releases before the address mark received into "<file name>.tmp"; after an
// upgrade such a part must go wherever the current one would.
TEST_F(ManagerTest, PartsUnderTheOldTemporaryNameGoWhenTheirTaskFinishesLeavesOrExpires) {
  clock_->Set(LocalAt(2024, 5, 14, 10));
  Task at_start = TaskFor(0, "at-start"), deleted = TaskFor(1, "deleted"),
       expired = TaskFor(2, "expired"), finished = TaskFor(0, "finished");
  at_start.Status = kStatusDownloading;  // cut off by the upgrade
  deleted.Status = expired.Status = kStatusDone;
  deleted.FinishedAt = LocalAt(2024, 5, 14, 9);
  expired.FinishedAt = LocalAt(2024, 5, 1);
  finished.URL += "?finished";
  const auto old_part = [](const Task& t) {
    return platform::PathFromUtf8(t.SavePath) /
           platform::PathFromUtf8(t.ProductInfo.FileName + ".tmp");
  };
  const auto old_validator = [&](const Task& t) {
    auto path = old_part(t);
    path += ".validator";
    return path;
  };
  for (const Task* t : {&at_start, &deleted, &expired, &finished}) {
    testing::WriteFile(old_part(*t), "part of the package");
    testing::WriteFile(old_validator(*t), "\"v1\"\n1000000\n");
  }
  WriteTasks({at_start, deleted, expired});

  Manager& m = Start(1);
  m.AddTask(finished);
  EXPECT_TRUE(m.Wait());
  ASSERT_TRUE(m.DelTask(deleted.URL));
  RunSweep();
  EXPECT_FALSE(m.GetTask(expired.URL));

  const std::pair<const char*, const Task*> cases[] = {
      {"attempted at start", &at_start},
      {"finished", &finished},
      {"deleted", &deleted},
      {"expired", &expired},
  };
  for (const auto& [name, task] : cases) {
    EXPECT_FALSE(std::filesystem::exists(old_part(*task))) << name;
    EXPECT_FALSE(std::filesystem::exists(old_validator(*task))) << name;
  }
  EXPECT_EQ(Get(at_start.URL).Status, kStatusDone);
  EXPECT_EQ(Get(finished.URL).Status, kStatusDone);
}

TEST_F(ManagerTest, NothingIsSavedOrSweptBeforeLoadingHasEnded) {
#ifdef _WIN32
  GTEST_SKIP() << "a FIFO stands in for the task file to hold the loader in its read; Windows "
                  "has no named pipe that lives in a folder";
#else
  // The task file is a pipe: the loader waits in its read until the test writes.
  std::filesystem::create_directories(TasksDir());
  ASSERT_EQ(::mkfifo(TasksFile().c_str(), 0600), 0);
  std::vector<Task> many;
  for (int i = 0; i < 150; ++i) many.push_back(Numbered(i));
  sim_->SetFault(Fault::kStallMidBody);

  ManagerOptions options;
  options.tasks_dir = TasksDir();
  options.clock = clock_;
  manager_ = NewManager(1, *logger_, options);
  // A task taken by a worker while loading: its change is marked, not written.
  Task early = Numbered(1000);
  early.SavePath += "-early";
  manager_->AddTask(early);
  ASSERT_TRUE(testing::WaitFor([&] { return Get(early.URL).Status == kStatusDownloading; }));
  EXPECT_FALSE(manager_->IsReady());
  RunSweep();
  EXPECT_NE(Log().find("任务列表未就绪,请理和重试任务暂不执行"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_fifo(TasksFile()));

  std::ofstream(TasksFile(), std::ios::binary) << EncodeTasks(many);
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));
  // More waiting tasks than the queue holds did not keep the loader from ending,
  // and the first commit holds the whole list.
  ASSERT_TRUE(testing::WaitFor([&] { return !std::filesystem::is_fifo(TasksFile()); }));
  EXPECT_EQ(SavedTasks().size(), 151U);
  manager_->Stop();
  EXPECT_EQ(SavedTasks().size(), 151U);
#endif
}

TEST_F(ManagerTest, AddingAKnownAddressChangesNothing) {
  Manager& m = Start();
  const Task task = TaskFor(0);
  m.AddTask(task);
  EXPECT_TRUE(m.Wait());
  const Task before = Get(task.URL);
  Task again = task;
  again.SavePath = "elsewhere";
  m.AddTask(again);
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(task.URL), before);
  EXPECT_NE(Log().find("任务已存在"), std::string::npos);
  EXPECT_EQ(sim_->DownLogs().size(), 1U);
}

TEST_F(ManagerTest, ListsNewestFirstAndWaitReturnsAtOnceWhenIdle) {
  Manager& m = Start();
  EXPECT_TRUE(m.Wait());
  for (std::size_t i = 0; i < 3; ++i) {
    clock_->Set(LocalAt(2024, 5, 1, static_cast<int>(i)));
    m.AddTask(TaskFor(i));
  }
  EXPECT_TRUE(m.Wait());
  const auto all = m.GetAllTasks();
  ASSERT_EQ(all.size(), 3U);
  EXPECT_EQ(all[0].URL, TaskFor(2).URL);
  EXPECT_EQ(all[2].URL, TaskFor(0).URL);
}

// The console lists in batches; between two the list may change.
TEST_F(ManagerTest, ListingInBatchesVisitsEachTaskOnceInOrderWhileTheListChanges) {
  std::vector<Task> stored;
  for (std::size_t i = 0; i < 7; ++i) {
    Task t = TaskFor(i);
    t.Status = kStatusDone;
    t.CreatedAt = LocalAt(2024, 5, 1, static_cast<int>(i / 2));  // pairs share a creation time
    stored.push_back(t);
  }
  WriteTasks(stored);
  Manager& m = Start(1);
  ASSERT_TRUE(testing::WaitFor([&] { return m.IsReady(); }));
  std::vector<std::string> newest_first;
  for (const Task& t : m.GetAllTasks()) newest_first.push_back(t.URL);

  auto walk = [&](std::size_t limit, const std::function<void(int)>& between) {
    std::vector<std::string> seen;
    std::optional<Manager::ListPlace> place;
    int batches = 0;
    do {
      place = m.VisitTaskBatch(place, limit,
                               [&](const Task& t, const Progress*) { seen.push_back(t.URL); });
      ++batches;
      if (place) between(batches);
    } while (place);
    return seen;
  };
  for (std::size_t limit : {1, 3, 7, 100}) {
    EXPECT_EQ(walk(limit, [](int) {}), newest_first) << limit;
  }

  // After the first batch of two: one task not yet visited leaves, a new one comes.
  const std::string removed = newest_first[4];
  Task added = TaskFor(9);
  added.URL = "http://127.0.0.1:1/new.zip";
  const auto seen = walk(2, [&](int batch) {
    if (batch != 1) return;
    ASSERT_TRUE(m.DelTask(removed));
    m.AddTask(added);
  });
  std::vector<std::string> expected = newest_first;
  std::erase(expected, removed);
  EXPECT_EQ(seen, expected);
}

TEST_F(ManagerTest, TheHourlySweepDropsOldFinishedTasksAndRetriesFailedOnes) {
  Task keep = TaskFor(0, "k"), drop = TaskFor(0, "d");
  keep.URL = "http://127.0.0.1:1/keep.zip";
  drop.URL = "http://127.0.0.1:1/drop.zip";
  keep.Status = drop.Status = kStatusDone;
  keep.FinishedAt = LocalAt(2024, 5, 12);  // the cutoff itself: kept
  drop.FinishedAt = LocalAt(2024, 5, 11, 23, 59, 59);
  WriteTasks({keep, drop});
  clock_->Set(LocalAt(2024, 5, 14, 10));
  Manager& m = Start(1);

  sim_->SetFault(Fault::kPackageNotFound);
  const Task failing = TaskFor(1);
  m.AddTask(failing);
  EXPECT_TRUE(m.Wait());
  ASSERT_EQ(Get(failing.URL).Status, kStatusError);
  sim_->ClearFaults();

  RunSweep();
  // The sweep's retry is not waited for by Wait: it runs behind every other task.
  ASSERT_TRUE(testing::WaitFor([&] { return Get(failing.URL).Status == kStatusDone; }));
  EXPECT_TRUE(m.Wait());
  EXPECT_TRUE(m.GetTask(keep.URL));
  EXPECT_FALSE(m.GetTask(drop.URL));
  EXPECT_EQ(Get(failing.URL).Status, kStatusDone);
  const auto saved = SavedTasks();
  EXPECT_EQ(saved.size(), 2U);
}

TEST_F(ManagerTest, ARetryIsAcceptedAtOnceWhileTheQueueIsFull) {
  Task finished = TaskFor(1);
  finished.Status = kStatusDone;
  WriteTasks({finished});
  sim_->SetFault(Fault::kStallMidBody);
  Manager& m = Start(1);
  ASSERT_NO_FATAL_FAILURE(FillQueueBehindAStall(m));

  std::atomic<bool> returned{false};
  std::jthread console([&] {
    EXPECT_TRUE(m.RetryTask(finished.URL));
    returned = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return returned.load(); }, std::chrono::seconds(2)))
      << "the retry waited for a free slot";
  EXPECT_EQ(Get(finished.URL).Status, kStatusWaiting);
  EXPECT_EQ(m.RetryTask(finished.URL).error().message, "任务已在下载队列中");

  // A producer that waits for a slot still gets its task in.
  std::atomic<bool> added{false};
  std::jthread intake([&] {
    m.AddTask(Numbered(1000));
    added = true;
  });
  sim_->ClearFaults();
  ASSERT_TRUE(testing::WaitFor([&] { return added.load(); }));
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(Get(finished.URL).Status, kStatusDone);
  int logged = 0;
  for (const auto& log : sim_->DownLogs()) {
    logged += log.body.find(std::to_string(finished.ProductInfo.ID)) != std::string::npos;
  }
  EXPECT_GE(logged, 1);
}

}  // namespace
}  // namespace quorvel::download
