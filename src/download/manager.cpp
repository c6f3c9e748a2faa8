#include "download/manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "download/resume.h"
#include "download/task_file.h"
#include "download/task_file_startup.h"
#include "download/task_file_writer.h"
#include "download/task_queue.h"
#include "factory/client.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "support/guarded.h"
#include "support/http_client.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;
using logging::ErrorField;
using logging::Field;

// ---- the manager ----

/// A task in the list, with its place in creation order.
struct StoredTask : Task {
  /// CreatedAt and a number that rises with every insertion: equal creation
  /// times keep the order in which the tasks were stored.
  std::pair<TimePoint, std::uint64_t> order_key;
  /// The task's text in tasks.json, kept by the commit that wrote it and
  /// dropped by every change (see Changing), so that a commit encodes only the
  /// tasks that changed since the last one. Read and set only by the commit in
  /// progress (one at a time) under the shared lock, reset under the exclusive one.
  mutable std::shared_ptr<const std::string> encoded;
  /// The live progress of the worker holding the task; null while none does.
  /// The record lives on that worker's stack and is unlinked before it goes.
  const ProgressRecord* progress = nullptr;
};

/// The task, to be changed: its kept text no longer holds. Every change to a
/// stored task goes through here.
Task& Changing(StoredTask& task) {
  task.encoded.reset();
  return task;
}

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(int concurrent, logging::Logger& logger, ManagerOptions options)
      : concurrent_(concurrent <= 0 ? kDefaultConcurrent : concurrent),
        // One worker is always left for new tasks while retries wait.
        tasks_(kQueueCapacity, static_cast<std::size_t>(std::max(concurrent_ - 1, 1))),
        client_(DownloadClientOptions(options.http)),
        tasksFile_(options.tasks_dir / "tasks.json"),
        logger_(logger),
        clock_(options.clock ? std::move(options.clock) : support::RealClock()),
        sweep_period_(options.sweep_period),
        load_observer_(std::move(options.load_observer)),
        attempter_(options.attempter ? std::move(options.attempter)
                                     : DefaultAttempter(client_, logger_, options)),
        writer_(
            tasksFile_, [this](const TaskFileWriter::Sink& sink) { return writeList(sink); },
            logger_) {}

  ~ManagerImpl() override { Stop(); }

  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  void Start() {
    if (auto made =
            platform::CreateDirectoriesDurably(tasksFile_.parent_path(), kTaskFolderPermissions);
        !made) {
      logger_.Error("Failed to create tasks directory", {ErrorField(made.error())});
    }
    workers_.reserve(static_cast<std::size_t>(concurrent_));
    for (int i = 0; i < concurrent_; ++i) {
      workers_.emplace_back([this] { worker(quit_.get_token()); });
    }
    loader_ = std::jthread([this] { loader(); });
    expiry_ = std::jthread([this] { cleanExpire(quit_.get_token()); });
  }

  Result<Task> GetTask(const std::string& url) const override {
    platform::ReaderLock lock(mu_);
    const auto it = tasksMap_.find(url);
    if (it == tasksMap_.end()) return Fail("任务不存在");
    return it->second;
  }

  void AddTask(Task task) override {
    {
      platform::WriterLock lock(mu_);
      if (tasksMap_.contains(task.URL)) {
        logger_.Warn("任务已存在", {Field("url", task.URL)});
        return;
      }
      task.Status = std::string(kStatusWaiting);
      task.CreatedAt = clock_->Now();
      storeTask(task);
    }
    // Written with the next commit; Wait() returns only once it is on disk, so
    // the intake never moves its day on past a task that a crash could lose.
    markTasksChanged();
    Enqueue(std::move(task));
  }

  Result<void> RetryTask(const std::string& url) override { return requeue(url, false); }

  /// Queues a finished or failed task again; `retry_lane`: behind every other
  /// task, for retries nobody asked for.
  Result<void> requeue(const std::string& url, bool retry_lane) {
    Task copy;
    {
      platform::WriterLock lock(mu_);
      const auto it = tasksMap_.find(url);
      if (it == tasksMap_.end()) return Fail("任务不存在");
      // A task already waiting or running would otherwise be downloaded twice,
      // possibly by two workers on the same temporary file at once.
      if (it->second.Status == kStatusWaiting || it->second.Status == kStatusDownloading) {
        return Fail("任务已在下载队列中");
      }
      Changing(it->second).Status = std::string(kStatusWaiting);
      copy = it->second;
    }
    // Accepted at once: with the queue full the task takes the next free slot,
    // so a console request never waits for a download to end.
    if (retry_lane) {
      (void)tasks_.PushRetry(std::move(copy));
    } else {
      EnqueueLater(std::move(copy));
    }
    return {};
  }

  Result<void> DelTask(const std::string& url) override {
    std::optional<Task> removed;
    {
      platform::WriterLock lock(mu_);
      const auto it = tasksMap_.find(url);
      if (it == tasksMap_.end()) return Fail("任务不存在");
      if (it->second.Status != kStatusDone && it->second.Status != kStatusError) return {};
      removed = static_cast<const Task&>(it->second);
      eraseTask(it);
    }
    discardPartial(*removed);
    // Shares the next commit with every other change: a bulk delete of a
    // thousand tasks costs a few commits, not a thousand. A crash before it
    // only brings the deleted entry back.
    markTasksChanged();
    return {};
  }

  std::vector<Task> GetAllTasks() const override {
    platform::ReaderLock lock(mu_);
    std::vector<Task> list;
    list.reserve(order_.size());
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) list.push_back(*it->second);
    return list;
  }

  std::optional<ListPlace> VisitTaskBatch(
      const std::optional<ListPlace>& after, std::size_t limit,
      const std::function<void(const Task&, const Progress*)>& visit) const override {
    limit = std::max<std::size_t>(limit, 1);
    platform::ReaderLock lock(mu_);
    const auto now = ProgressRecord::SteadyClock::now();
    // Newest first is the map backwards; going on after a place means the
    // tasks ordered before it, whichever of them are still there.
    auto it =
        after ? std::make_reverse_iterator(order_.lower_bound({after->created, after->sequence}))
              : order_.rbegin();
    for (std::size_t n = 0; it != order_.rend(); ++it, ++n) {
      if (n == limit) {
        const auto& last = std::prev(it)->first;  // the last one visited
        return ListPlace{last.first, last.second};
      }
      const StoredTask& task = *it->second;
      if (task.progress == nullptr) {
        visit(task, nullptr);
        continue;
      }
      const Progress snapshot = task.progress->Snapshot(now);
      visit(task, &snapshot);
    }
    return std::nullopt;
  }

  void VisitTasksWithProgress(
      const std::function<void(const Task&, const Progress*)>& visit) const override {
    // Without a limit the batch is the whole list: there is no place to go on from.
    (void)VisitTaskBatch(std::nullopt, std::numeric_limits<std::size_t>::max(), visit);
  }

  bool IsReady() const override { return initReady_.load(); }
  void Ready(bool flag) override { initReady_.store(flag); }
  void SetLoginToken(std::string token) override { loginToken_.Set(std::move(token)); }
  Result<void> Wait() override {
    wg_.Wait();
    return writer_.Flush();
  }

  void Stop() override {
    std::call_once(stopped_, [this] {
      quit_.request_stop();
      tasks_.Close();
      wg_.Release();
      workers_.clear();  // joins
      if (loader_.joinable()) loader_.join();
      if (expiry_.joinable()) expiry_.join();
      writer_.Stop();
    });
  }

  const fs::path& tasks_file() const override { return tasksFile_; }

 private:
  /// A Worker on the manager's client, its stall text matching the client's limit.
  static std::shared_ptr<Attempter> DefaultAttempter(support::HttpClient& client,
                                                     logging::Logger& logger,
                                                     ManagerOptions& options) {
    options.worker.stall_timeout = options.http.stall_timeout;
    return std::make_shared<Worker>(client, logger, std::move(options.worker));
  }

  void Enqueue(Task task) {
    wg_.Add();
    if (!tasks_.Push(std::move(task))) wg_.Done();  // stopped: nobody will take it
  }

  void EnqueueLater(Task task) {
    wg_.Add();
    if (!tasks_.PushLater(std::move(task))) wg_.Done();
  }

  // ---- the list and its creation order (mu_ held exclusively) ----

  /// Stores `task` under its address, replacing an entry with the same address.
  void storeTask(Task task) REQUIRES(mu_) {
    auto [it, added] = tasksMap_.try_emplace(task.URL);
    if (!added) order_.erase(it->second.order_key);
    Changing(it->second) = std::move(task);
    it->second.order_key = {it->second.CreatedAt, ++stored_};
    // Tasks mostly arrive in creation order (new ones, and the file as it is
    // written), so the end is the right place nearly always.
    order_.emplace_hint(order_.end(), it->second.order_key, &it->second);
  }

  void eraseTask(std::unordered_map<std::string, StoredTask>::iterator it) REQUIRES(mu_) {
    order_.erase(it->second.order_key);
    tasksMap_.erase(it);
  }

  // ---- task file ----

  /// Writes the list to disk: returns once a commit that contains every change
  /// made so far has ended (shared with whatever else changed meanwhile).
  Result<void> saveTasks() { return writer_.Commit(); }

  /// Records a change that must reach the file but that nobody waits for.
  void markTasksChanged() { (void)writer_.MarkChanged(); }

  /// The whole list in the file's form, oldest first, passed on in pieces. The
  /// lock is held only to take each task's text (encoding the tasks changed
  /// since the last commit): writing runs beside the workers and the console,
  /// which would otherwise wait for the whole commit.
  Result<void> writeList(const TaskFileWriter::Sink& sink) const {
    std::vector<std::shared_ptr<const std::string>> snapshot;
    {
      platform::ReaderLock lock(mu_);
      snapshot.reserve(order_.size());
      for (const auto& entry : order_) {
        const StoredTask& task = *entry.second;
        if (!task.encoded) {
          task.encoded = std::make_shared<const std::string>(EncodeTaskElement(task));
        }
        snapshot.push_back(task.encoded);
      }
    }
    constexpr std::size_t kPiece = 256 * 1024;
    std::string piece;
    piece.reserve(kPiece + 4096);
    TaskListWriter list(piece);
    for (const auto& element : snapshot) {
      list.AddEncoded(*element);
      if (piece.size() >= kPiece) {
        if (auto r = sink(piece); !r) return r;
        piece.clear();
      }
    }
    list.Finish();
    return sink(piece);
  }

  /// Moves an unusable task file out of the way before anything can replace it.
  fs::path KeepBackup() {
    const fs::path backup = BackupName(tasksFile_, clock_->Now());
    if (auto r = platform::RenameReplacing(tasksFile_, backup); !r) {
      logger_.Error("任务文件备份失败", {Field("backup", backup), ErrorField(r.error())});
      keep_error_ = Error::Wrap("tasks file kept unchanged", r.error());
    }
    return backup;
  }

  Result<void> loadTasks() {
    auto text = ReadNewestTaskList(tasksFile_, writer_.temp_path(), clock_->Now(), logger_);
    if (!text) {
      KeepBackup();
      return Fail(Error::Wrap("read tasks file failed", text.error()));
    }
    if (!*text) return {};
    // Decoded straight into entries of the list's own kind, which are then
    // handed over whole: a list of tasks built first and moved in after doubled
    // the memory a start touches, and fresh memory is most of what a start with
    // thousands of tasks costs.
    std::unordered_map<std::string, StoredTask> loaded;
    loaded.reserve((*text)->view().size() / 900 + 1);  // about 900 bytes a task
    std::uint64_t position = 0;
    auto decoded = DecodeTasks((*text)->view(), [&](Task& task) {
      if (load_observer_) load_observer_(task);
      // An address written twice (a hand edit, a merge of two files) is one
      // task: the later entry wins whole and is queued once, in its place.
      auto [it, fresh] = loaded.try_emplace(task.URL);
      static_cast<Task&>(it->second) = std::move(task);
      it->second.order_key = {it->second.CreatedAt, ++position};
    });
    text->reset();  // the file's text is not needed beside its tasks
    if (!decoded) {
      const fs::path backup = KeepBackup();
      logger_.Error("任务文件损坏，已创建备份",
                    {Field("backup", backup), ErrorField(decoded.error())});
      return {};
    }
    std::vector<StoredTask*> in_file_order;
    in_file_order.reserve(loaded.size());
    for (auto& [url, task] : loaded) in_file_order.push_back(&task);
    std::ranges::sort(in_file_order, {}, [](const StoredTask* t) { return t->order_key.second; });
    // Tasks that had failed are retries like the sweep's: behind the rest.
    std::vector<Task> queued;
    std::vector<Task> retries;
    for (StoredTask* task : in_file_order) {
      if (task->Status == kStatusDone) continue;
      const bool failed = task->Status == kStatusError;
      task->Status = std::string(kStatusWaiting);
      task->ErrorMsg = std::string(kResetMessage);
      (failed ? retries : queued).push_back(*task);
    }
    {
      // One lock for the whole list: taken once per task, the loader had to win
      // it against every listing a page polls with meanwhile, and a start with
      // thousands of tasks took many times as long as the loading itself.
      platform::WriterLock lock(mu_);
      if (tasksMap_.empty()) {
        tasksMap_.swap(loaded);  // the entries keep their addresses
        for (StoredTask* task : in_file_order) {
          task->order_key = {task->CreatedAt, ++stored_};
          order_.emplace_hint(order_.end(), task->order_key, task);
        }
      } else {
        // Tasks added while loading: the file's entry replaces one of the same address.
        for (StoredTask* task : in_file_order) storeTask(std::move(static_cast<Task&>(*task)));
      }
    }
    // Loading never waits for the queue: waiting tasks take free slots as the
    // workers drain it, and the list is ready (and writable) at once.
    for (auto& task : queued) EnqueueLater(std::move(task));
    for (auto& task : retries) (void)tasks_.PushRetry(std::move(task));
    return {};
  }

  void loader() {
    try {
      if (auto r = loadTasks(); !r) logger_.Error("Failed to load tasks", {ErrorField(r.error())});
    } catch (const std::exception& e) {
      // Loading stopped part way (out of memory, most likely): the list in
      // memory may lack any number of the file's tasks, and a save would
      // replace the file with that short list. The file stays as it is for the
      // next start, and a copy of it is kept besides.
      const fs::path backup = BackupName(tasksFile_, clock_->Now());
      std::error_code ec;
      fs::copy_file(tasksFile_, backup, ec);
      logger_.Error(
          "任务列表加载失败，任务文件保持不变",
          {Field("error", std::string(e.what())), Field("backup", ec ? fs::path() : backup)});
      keep_error_ = Error(std::string("task list not loaded whole (") + e.what() +
                          "); tasks file kept unchanged");
    }
    // Changes made while loading (a worker that took a loaded task) are written
    // by the first commit, which now holds the whole list.
    writer_.Open(keep_error_);
    Ready(true);
  }

  // ---- expiry ----

  void cleanExpire(std::stop_token stop) {
    while (clock_->WaitFor(stop, sweep_period_)) {
      try {
        if (!IsReady()) {
          logger_.Info("任务列表未就绪,请理和重试任务暂不执行");
          continue;
        }
        Sweep();
      } catch (const std::exception& e) {
        logger_.Error("清理过期任务失败", {Field("error", std::string(e.what()))});
      }
    }
    if (auto r = saveTasks(); !r) logger_.Error("最终清理任务状态失败", {ErrorField(r.error())});
  }

  void Sweep() {
    using namespace std::chrono;
    const sys_days today{support::LocalDate(clock_->Now())};
    const TimePoint cutoff = support::LocalMidnight(year_month_day{today - days(2)});
    std::vector<std::string> failed;
    std::vector<Task> expired;
    {
      platform::WriterLock lock(mu_);
      for (auto it = tasksMap_.begin(); it != tasksMap_.end();) {
        const auto next = std::next(it);
        if (it->second.Status == kStatusDone && it->second.FinishedAt < cutoff) {
          expired.push_back(static_cast<const Task&>(it->second));
          eraseTask(it);
        } else if (it->second.Status == kStatusError) {
          failed.push_back(it->first);
        }
        it = next;
      }
    }
    if (auto r = saveTasks(); !r)
      logger_.Error("清理过期任务完成，保存任务状态失败", {ErrorField(r.error())});
    for (const auto& task : expired) discardPartial(task);
    // Refused only for a task deleted or queued meanwhile: nothing left to retry.
    for (const auto& url : failed) (void)requeue(url, true);
  }

  /// Removes the part a task that left the list kept for resuming, unless a
  /// task still in the list receives into the same file.
  void discardPartial(const Task& gone) {
    if (auto r = DiscardLegacyPartial(gone); !r) {
      logger_.Error("删除临时文件失败",
                    {ErrorField(r.error()), Field("tmpFile", LegacyTempPath(gone))});
    }
    const fs::path tmp = PackageTempPath(gone);
    // Most tasks that leave have kept nothing: two lookups on disk instead of
    // a pass over the whole list for every one of a thousand deletes.
    std::error_code ec;
    if (!fs::exists(tmp, ec) && !fs::exists(ValidatorPath(tmp), ec)) return;
    {
      platform::WriterLock lock(mu_);
      for (const auto& [url, other] : tasksMap_) {
        if (other.Status != kStatusDone && PackageTempPath(other) == tmp) return;
      }
    }
    if (auto r = DiscardPartial(tmp); !r) {
      logger_.Error("删除临时文件失败", {ErrorField(r.error()), Field("tmpFile", tmp)});
    }
  }

  // ---- workers ----

  void worker(std::stop_token stop) {
    while (auto queued = tasks_.Pop()) {
      try {
        Run(queued->task, stop);
      } catch (const std::exception& e) {
        Abandon(queued->task.URL, e.what());
      } catch (...) {
        Abandon(queued->task.URL, "unknown exception");
      }
      // Nobody waits for retries (Wait leaves them out): they are only handed back.
      if (queued->retry) {
        tasks_.RetryDone();
      } else {
        wg_.Done();
      }
    }
  }

  /// A task's ErrorMsg: `text` after the local time, "MM-DD hh:mm:ss: ".
  std::string Stamped(std::string_view text) {
    std::string prefix;
    try {
      prefix = support::FormatShortTime(clock_->Now()) + ": ";
    } catch (...) {
      prefix = support::FormatShortTime(support::Clock::now()) + ": ";
    }
    return prefix + std::string(text);
  }

  /// The text of an attempt that ended in an exception.
  static std::string ExceptionText(std::string_view what) {
    return "下载任务异常: " + std::string(what);
  }

  /// A fault outside the attempt itself (saving, the clock, memory): the task
  /// must not stay "下载中", where neither retry nor delete would reach it.
  void Abandon(const std::string& url, std::string_view what) noexcept {
    try {
      const std::string text = Stamped(ExceptionText(what));
      logger_.Error("下载任务失败", {Field("error", text), Field("url", url)});
      {
        platform::WriterLock lock(mu_);
        const auto it = tasksMap_.find(url);
        if (it == tasksMap_.end() || it->second.Status != kStatusDownloading) return;
        Task& task = Changing(it->second);
        task.Status = std::string(kStatusError);
        task.ErrorMsg = text;
        task.FinishedAt = support::Clock::now();
      }
      if (auto r = saveTasks(); !r)
        logger_.Error("下载任务完成，保存任务状态失败", {ErrorField(r.error())});
    } catch (...) {
      // Nothing more can be done for this task; the worker goes on with the next.
    }
  }

  /// Detaches a worker's progress record from its task (if still attached)
  /// when the worker is done with the task, however the attempt ended.
  class ProgressLink {
   public:
    ProgressLink(ManagerImpl& owner, const std::string& url, const ProgressRecord& record)
        : owner_(owner), url_(url), record_(record) {}
    ~ProgressLink() {
      try {
        platform::WriterLock lock(owner_.mu_);
        const auto it = owner_.tasksMap_.find(url_);
        if (it != owner_.tasksMap_.end() && it->second.progress == &record_) {
          it->second.progress = nullptr;
        }
      } catch (...) {
        // Locking failed: nothing can be done here, and nothing better elsewhere.
      }
    }
    ProgressLink(const ProgressLink&) = delete;
    ProgressLink& operator=(const ProgressLink&) = delete;

   private:
    ManagerImpl& owner_;
    const std::string& url_;
    const ProgressRecord& record_;
  };

  void Run(const Task& queued, const std::stop_token& stop) {
    ProgressRecord progress;
    {
      platform::WriterLock lock(mu_);
      const auto it = tasksMap_.find(queued.URL);
      if (it == tasksMap_.end()) {
        lock.Unlock();
        logger_.Error("下载任务启动失败，任务不存在", {Field("url", queued.URL)});
        return;
      }
      Task& task = Changing(it->second);
      task.Status = std::string(kStatusDownloading);
      task.StartedAt = clock_->Now();
      it->second.progress = &progress;
    }
    const ProgressLink link(*this, queued.URL, progress);
    markTasksChanged();

    AttemptOutcome outcome;
    try {
      outcome = attempter_->Attempt(queued, stop, progress);
    } catch (const std::exception& e) {
      outcome = AttemptOutcome::Failed(Error(ExceptionText(e.what())));
    } catch (...) {
      outcome = AttemptOutcome::Failed(Error(ExceptionText("unknown exception")));
    }
    // A download cut off by shutdown is neither a success nor the package's
    // fault: it stays "下载中" and is reset and queued again at the next start.
    if (outcome.kind == AttemptOutcome::Kind::kInterrupted) return;
    const bool done = outcome.kind == AttemptOutcome::Kind::kDone;
    const Error error(done ? std::string() : Stamped(outcome.error.message), outcome.error.code);
    if (!done) {
      logger_.Error("下载任务失败", {ErrorField(error)});
    } else {
      try {
        factory::SendDownLog(client_, queued.FactoryDomain, queued.ProductInfo.ID,
                             loginToken_.Get(), stop);
      } catch (...) {
        // The download-log call's outcome never changes the task's.
      }
    }

    {
      platform::WriterLock lock(mu_);
      const auto it = tasksMap_.find(queued.URL);
      if (it == tasksMap_.end()) return;
      // Detached together with the status change: a listing never sees a
      // finished task with progress.
      it->second.progress = nullptr;
      Task& task = Changing(it->second);
      task.FinishedAt = clock_->Now();
      if (!done) {
        task.Status = std::string(kStatusError);
        task.ErrorMsg = error.message;
      } else {
        task.Status = std::string(kStatusDone);
        task.SavePath = queued.SavePath;
      }
    }
    if (auto r = saveTasks(); !r)
      logger_.Error("下载任务完成，保存任务状态失败", {ErrorField(r.error())});
  }

  const int concurrent_;
  TaskQueue tasks_;
  WaitGroup wg_;
  support::HttpClient client_;
  // Exclusive for changes; shared for readers of the whole list (listings, commits).
  mutable platform::SharedMutex mu_;
  std::unordered_map<std::string, StoredTask> tasksMap_ GUARDED_BY(mu_);
  /// Creation order of the tasks in tasksMap_ (their addresses stay put).
  std::map<std::pair<TimePoint, std::uint64_t>, const StoredTask*> order_ GUARDED_BY(mu_);
  std::uint64_t stored_ GUARDED_BY(mu_) = 0;
  const fs::path tasksFile_;
  logging::Logger& logger_;
  support::Guarded<std::string> loginToken_;
  std::stop_source quit_;
  std::optional<Error> keep_error_;  // loader thread only, until it opens the writer
  std::atomic<bool> initReady_{false};
  const std::shared_ptr<support::TimeSource> clock_;
  const std::chrono::milliseconds sweep_period_;
  const std::function<void(const Task&)> load_observer_;
  const std::shared_ptr<Attempter> attempter_;
  std::once_flag stopped_;
  std::vector<std::jthread> workers_;
  std::jthread loader_;
  std::jthread expiry_;
  TaskFileWriter writer_;  // last: its commits read the members above
};

}  // namespace

support::HttpClientOptions DownloadClientOptions(const HttpSettings& s) {
  support::HttpClientOptions o;
  o.timeout = s.total_timeout;
  o.stall_timeout = s.stall_timeout;
  o.connect_timeout = s.connect_timeout;
  o.follow_redirects = true;
  o.max_redirects = static_cast<int>(s.max_redirects);
  o.accept_encoding = true;
  o.http2 = true;
  o.ca_bundle = s.ca_bundle;
  o.max_idle_handles = 100;
  o.head_timeout = s.head_timeout;
  o.max_idle_connection_age = s.idle_connection_lifetime;
  o.keepalive_interval = std::chrono::duration_cast<std::chrono::seconds>(s.keepalive_interval);
  return o;
}

std::shared_ptr<Manager> NewManager(int concurrent, logging::Logger& logger,
                                    ManagerOptions options) {
  auto manager = std::make_shared<ManagerImpl>(concurrent, logger, std::move(options));
  manager->Start();
  return manager;
}

}  // namespace quorvel::download
