// The manager's task states, driven through an attempter that holds every
// attempt until the test ends it: no server, no package, no timing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "download/attempt.h"
#include "download/manager.h"
#include "download/task_file.h"
#include "logging/logger.h"
#include "support/time_format.h"
#include "testing/fake_clock.h"
#include "testing/testing.h"

namespace quorvel::download {
namespace {

/// Holds each attempt until Finish (or Throw) names its address; a stop ends a
/// held attempt as interrupted, as a cut-off transfer does.
class GateAttempter final : public Attempter {
 public:
  AttemptOutcome Attempt(const Task& task, const std::stop_token& stop,
                         ProgressRecord& progress) override {
    progress.SetPhase(Phase::kDownload);
    std::unique_lock lock(mu_);
    ++started_[task.URL];
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return open_ || endings_.contains(task.URL); });
    const auto it = endings_.find(task.URL);
    if (it == endings_.end()) return open_ ? AttemptOutcome::Done() : AttemptOutcome::Interrupted();
    const Ending ending = it->second;
    endings_.erase(it);
    if (ending.throw_what == "...") throw 42;  // not a std::exception
    if (!ending.throw_what.empty()) throw std::runtime_error(ending.throw_what);
    return ending.outcome;
  }

  void Finish(const std::string& url, AttemptOutcome outcome) {
    End(url, {.outcome = std::move(outcome), .throw_what = ""});
  }
  /// Ends the attempt with an exception carrying `what`; "..." throws an int.
  void Throw(const std::string& url, std::string what) {
    End(url, {.outcome = {}, .throw_what = std::move(what)});
  }
  /// Ends every attempt held now or made later as done, unless Finish said otherwise.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  /// Attempts begun so far, at every address.
  int started() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [url, count] : started_) n += count;
    return n;
  }
  /// Waits until the `n`th attempt at `url` has begun.
  bool WaitStarted(const std::string& url, int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_[url] >= n; });
  }

 private:
  struct Ending {
    AttemptOutcome outcome;
    std::string throw_what;
  };
  void End(const std::string& url, Ending ending) {
    std::lock_guard lock(mu_);
    endings_[url] = std::move(ending);
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> started_;
  std::map<std::string, Ending> endings_;
  bool open_ = false;
};

/// The fake clock, until Break: then Now throws, as a failing clock would.
class BreakableClock final : public support::TimeSource {
 public:
  support::TimePoint Now() const override {
    if (broken_) throw std::runtime_error("clock broke");
    return fake_.Now();
  }
  SteadyPoint SteadyNow() const override { return fake_.SteadyNow(); }
  bool WaitUntil(std::stop_token stop, SteadyPoint deadline) override {
    return fake_.WaitUntil(std::move(stop), deadline);
  }
  void Break() { broken_ = true; }
  void Repair() { broken_ = false; }

 private:
  testing::FakeClock fake_;
  std::atomic<bool> broken_{false};
};

class ManagerStatesTest : public ::testing::Test {
 protected:
  ManagerStatesTest() {
    std::filesystem::create_directories(box_ / "logs");
    logger_ = std::make_unique<logging::Logger>(box_ / "logs");
  }
  ~ManagerStatesTest() override {
    if (manager_) manager_->Stop();
  }

  /// One worker unless told otherwise, so a held task keeps the next one waiting.
  Manager& Start(int concurrent = 1) {
    ManagerOptions options;
    options.tasks_dir = box_ / "runtime" / "tmp";
    options.clock = clock_;
    options.attempter = gate_;
    manager_ = NewManager(concurrent, *logger_, std::move(options));
    EXPECT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));
    return *manager_;
  }

  Task Named(const std::string& name) const {
    Task t;
    t.URL = "http://packages.invalid/" + name + ".zip";
    t.SavePath = (box_ / "dl" / name).string();
    t.ProductInfo.FileName = name + ".zip";
    return t;  // no FactoryDomain: a finished task reports to nobody
  }

  Task Get(const std::string& url) const {
    auto t = manager_->GetTask(url);
    EXPECT_TRUE(t) << url;
    return t ? *t : Task{};
  }
  bool StatusSoon(const std::string& url, std::string_view status) const {
    return testing::WaitFor([&] {
      auto t = manager_->GetTask(url);
      return t && t->Status == status;
    });
  }
  std::optional<Task> Saved(const std::string& url) const {
    auto saved = DecodeTasks(testing::ReadFile(box_ / "runtime" / "tmp" / "tasks.json"));
    EXPECT_TRUE(saved);
    if (!saved) return std::nullopt;
    for (const Task& t : *saved) {
      if (t.URL == url) return t;
    }
    return std::nullopt;
  }
  /// Whether a listing shows live progress beside the task.
  bool ShowsProgress(const std::string& url) const {
    bool shown = false;
    manager_->VisitTasksWithProgress([&](const Task& t, const Progress* p) {
      if (t.URL == url) shown = p != nullptr;
    });
    return shown;
  }
  std::string Stamped(const std::string& text) const {
    return support::FormatShortTime(clock_->Now()) + ": " + text;
  }

  testing::Sandbox box_;
  std::unique_ptr<logging::Logger> logger_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<GateAttempter> gate_ = std::make_shared<GateAttempter>();
  std::shared_ptr<Manager> manager_;
};

TEST_F(ManagerStatesTest, RetryAndDeleteActOnlyOnFinishedOrFailedTasks) {
  enum class State { kWaiting, kDownloading, kFailed, kDone, kUnknown };
  enum class Action { kRetry, kDelete };
  struct Case {
    const char* name;
    State state;
    Action action;
    std::string refusal;  // empty: accepted
    std::string after;    // the task's status afterwards; empty: gone from the list
  };
  const std::string queued = "任务已在下载队列中";
  const std::string waiting(kStatusWaiting), downloading(kStatusDownloading);
  const std::string failed(kStatusError), done(kStatusDone);
  const std::vector<Case> cases = {
      {"retry waiting", State::kWaiting, Action::kRetry, queued, waiting},
      {"retry downloading", State::kDownloading, Action::kRetry, queued, downloading},
      {"retry failed", State::kFailed, Action::kRetry, "", downloading},
      {"retry done", State::kDone, Action::kRetry, "", downloading},
      {"retry unknown", State::kUnknown, Action::kRetry, "任务不存在", ""},
      {"delete waiting", State::kWaiting, Action::kDelete, "", waiting},
      {"delete downloading", State::kDownloading, Action::kDelete, "", downloading},
      {"delete failed", State::kFailed, Action::kDelete, "", ""},
      {"delete done", State::kDone, Action::kDelete, "", ""},
      {"delete unknown", State::kUnknown, Action::kDelete, "任务不存在", ""},
  };
  Manager& m = Start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case's tasks are new; the one worker is free when a case begins.
    const Task held = Named("held" + std::to_string(i));
    const Task task = c.state == State::kWaiting ? Named("behind" + std::to_string(i)) : held;
    if (c.state != State::kUnknown) {
      m.AddTask(held);
      ASSERT_TRUE(gate_->WaitStarted(held.URL));
    }
    if (c.state == State::kWaiting) {
      m.AddTask(task);
      ASSERT_EQ(Get(task.URL).Status, kStatusWaiting);
    } else if (c.state == State::kFailed) {
      gate_->Finish(held.URL, AttemptOutcome::Failed(Error("下载文件失败: 状态码：404")));
      ASSERT_TRUE(StatusSoon(held.URL, kStatusError));
    } else if (c.state == State::kDone) {
      gate_->Finish(held.URL, AttemptOutcome::Done());
      ASSERT_TRUE(StatusSoon(held.URL, kStatusDone));
    }
    const std::string before = c.state == State::kUnknown ? "" : Get(task.URL).ErrorMsg;
    // What the attempt left in the customer folder.
    testing::WriteFile(std::filesystem::path(task.SavePath) / "photo.jpg", "unpacked");

    auto r = c.action == Action::kRetry ? m.RetryTask(task.URL) : m.DelTask(task.URL);
    EXPECT_EQ(r ? "" : r.error().message, c.refusal);
    if (c.after.empty()) {
      auto gone = m.GetTask(task.URL);
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().message, "任务不存在");
    } else if (c.after == downloading) {
      // A retried task is attempted again, keeping its earlier text meanwhile.
      EXPECT_TRUE(gate_->WaitStarted(task.URL, c.state == State::kDownloading ? 1 : 2));
      EXPECT_TRUE(StatusSoon(task.URL, kStatusDownloading));
      EXPECT_EQ(Get(task.URL).ErrorMsg, before);
    } else {
      EXPECT_EQ(Get(task.URL).Status, c.after);
    }
    // Frees the worker for the next case, the task behind the held one included.
    if (auto h = m.GetTask(held.URL); h && h->Status == kStatusDownloading) {
      gate_->Finish(held.URL, AttemptOutcome::Done());
    }
    if (c.state == State::kWaiting && m.GetTask(task.URL)) {
      ASSERT_TRUE(gate_->WaitStarted(task.URL));
      gate_->Finish(task.URL, AttemptOutcome::Done());
    }
    EXPECT_TRUE(m.Wait());
    // Deleting takes the task from the file too, and never touches its folder.
    EXPECT_EQ(Saved(task.URL).has_value(), !c.after.empty());
    EXPECT_EQ(testing::ReadFile(std::filesystem::path(task.SavePath) / "photo.jpg"), "unpacked");
  }
}

TEST_F(ManagerStatesTest, EachWayAnAttemptEndsLeavesItsStatusAndTextInTheListAndTheFile) {
  struct Case {
    const char* name;
    std::function<void(GateAttempter&, const std::string& url)> end;
    std::string status;
    std::string text;  // after the time prefix; empty: no text
  };
  const std::vector<Case> cases = {
      {"done", [](GateAttempter& g, const std::string& url) { g.Finish(url, {}); },
       std::string(kStatusDone), ""},
      {"failed",
       [](GateAttempter& g, const std::string& url) {
         g.Finish(url, AttemptOutcome::Failed(Error("文件大小不匹配: 期望 10, 实际 5")));
       },
       std::string(kStatusError), "文件大小不匹配: 期望 10, 实际 5"},
      {"exception", [](GateAttempter& g, const std::string& url) { g.Throw(url, "boom"); },
       std::string(kStatusError), "下载任务异常: boom"},
      {"other exception", [](GateAttempter& g, const std::string& url) { g.Throw(url, "..."); },
       std::string(kStatusError), "下载任务异常: unknown exception"},
      // Cut off by nobody's fault: it stays running until the next start resets it.
      {"interrupted",
       [](GateAttempter& g, const std::string& url) {
         g.Finish(url, AttemptOutcome::Interrupted());
       },
       std::string(kStatusDownloading), ""},
  };
  Manager& m = Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Task task = Named(c.name);
    m.AddTask(task);
    ASSERT_TRUE(gate_->WaitStarted(task.URL));
    EXPECT_EQ(Get(task.URL).Status, kStatusDownloading);
    EXPECT_TRUE(ShowsProgress(task.URL));

    c.end(*gate_, task.URL);
    EXPECT_TRUE(m.Wait());
    const Task got = Get(task.URL);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.ErrorMsg, c.text.empty() ? "" : Stamped(c.text));
    EXPECT_EQ(IsZeroTime(got.FinishedAt), c.status == kStatusDownloading);
    EXPECT_FALSE(ShowsProgress(task.URL));
    const auto saved = Saved(task.URL);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Status, got.Status);
    EXPECT_EQ(saved->ErrorMsg, got.ErrorMsg);
    if (c.status == kStatusDownloading) {
      auto retried = m.RetryTask(task.URL);
      ASSERT_FALSE(retried);
      EXPECT_EQ(retried.error().message, "任务已在下载队列中");
    }
  }
}

TEST_F(ManagerStatesTest, AFaultAfterTheAttemptAbandonsTheTaskAsAnErrorThatCanBeRetried) {
  // The attempt succeeded, but recording it fails: the task must not stay
  // "下载中", where neither retry nor delete would reach it.
  auto clock = std::make_shared<BreakableClock>();
  ManagerOptions options;
  options.tasks_dir = box_ / "runtime" / "tmp";
  options.clock = clock;
  options.attempter = gate_;
  manager_ = NewManager(1, *logger_, std::move(options));
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));
  const Task task = Named("abandoned");
  manager_->AddTask(task);
  ASSERT_TRUE(gate_->WaitStarted(task.URL));
  clock->Break();
  gate_->Finish(task.URL, AttemptOutcome::Done());
  EXPECT_TRUE(manager_->Wait());

  const Task got = Get(task.URL);
  EXPECT_EQ(got.Status, kStatusError);
  // Stamped by the system's clock, the task's own having failed.
  const std::string text = "下载任务异常: clock broke";
  ASSERT_GT(got.ErrorMsg.size(), text.size());
  EXPECT_EQ(got.ErrorMsg.substr(got.ErrorMsg.size() - text.size()), text) << got.ErrorMsg;
  EXPECT_EQ(got.ErrorMsg.size(),
            support::FormatShortTime(support::Clock::now()).size() + 2 + text.size());
  EXPECT_FALSE(IsZeroTime(got.FinishedAt));
  EXPECT_FALSE(ShowsProgress(task.URL));
  const auto saved = Saved(task.URL);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Status, kStatusError);

  clock->Repair();
  ASSERT_TRUE(manager_->RetryTask(task.URL));
  ASSERT_TRUE(gate_->WaitStarted(task.URL, 2));
  gate_->Finish(task.URL, AttemptOutcome::Done());
  EXPECT_TRUE(manager_->Wait());
  EXPECT_EQ(Get(task.URL).Status, kStatusDone);
}

TEST_F(ManagerStatesTest, AddBlocksWhileTheQueueIsFullUntilAWorkerTakesATask) {
  Manager& m = Start(1);
  m.AddTask(Named("held"));
  ASSERT_TRUE(gate_->WaitStarted(Named("held").URL));
  for (std::size_t i = 0; i < Manager::kQueueCapacity; ++i) m.AddTask(Named(std::to_string(i)));

  std::atomic<bool> returned{false};
  std::jthread producer([&] {
    m.AddTask(Named("one more"));
    returned = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return m.GetTask(Named("one more").URL).has_value(); }));
  EXPECT_FALSE(returned.load());
  gate_->Open();
  EXPECT_TRUE(testing::WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(m.GetAllTasks().size(), Manager::kQueueCapacity + 2);
}

TEST_F(ManagerStatesTest, ZeroWorkersMeansFive) {
  Manager& m = Start(0);
  for (int i = 0; i < 6; ++i) m.AddTask(Named(std::to_string(i)));
  auto downloading = [&] {
    int n = 0;
    for (const auto& t : m.GetAllTasks()) n += t.Status == kStatusDownloading;
    return n;
  };
  ASSERT_TRUE(testing::WaitFor([&] { return gate_->started() == 5 && downloading() == 5; }));
  EXPECT_EQ(Get(Named("5").URL).Status, kStatusWaiting);
  gate_->Open();
  EXPECT_TRUE(m.Wait());
  EXPECT_EQ(gate_->started(), 6);
}

}  // namespace
}  // namespace quorvel::download
