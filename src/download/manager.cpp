#include "download/manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "download/resume.h"
#include "download/task_file.h"
#include "download/task_file_writer.h"
#include "factory/client.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "platform/system_error.h"
#include "support/archive.h"
#include "support/disk_space.h"
#include "support/guarded.h"
#include "support/http_client.h"
#include "platform/utf8_path.h"

namespace quorvel::download {
namespace {

namespace fs = std::filesystem;
using logging::ErrorField;
using logging::Field;

constexpr std::string_view kUserAgent = "quorvels/1.0";

// ---- small helpers ----

/// Reads a whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadWholeFile(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return std::optional<std::string>();
  if (ec) return Fail(platform::FromErrorCode(ec, "stat", path));
  if (fs::is_directory(st)) return Fail(platform::ErrnoError(EISDIR, "read", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(platform::LastErrnoError("open", path));
  // Read into one buffer of the file's size: the task file can be megabytes.
  std::string text;
  const auto size = fs::file_size(path, ec);
  if (!ec) text.reserve(static_cast<std::size_t>(size));
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return Fail(platform::LastErrnoError("read", path));
  return std::optional<std::string>(std::move(text));
}

std::string CompactLocalTime(TimePoint t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const auto local = platform::ToLocalTime(static_cast<std::time_t>(secs));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", local.tm.tm_year + 1900,
                local.tm.tm_mon + 1, local.tm.tm_mday, local.tm.tm_hour, local.tm.tm_min,
                local.tm.tm_sec);
  return buf;
}

/// libcurl's wording for a reply whose body ended (the peer closed the
/// connection cleanly) before the declared length had arrived.
bool EndedEarly(const Error& e) {
  return e.message.find("transfer closed with") != std::string::npos ||
         e.message.find("end of response with") != std::string::npos;
}

// ---- the bounded FIFO queue of task copies ----

class TaskQueue {
 public:
  explicit TaskQueue(std::size_t capacity) : capacity_(capacity) {}

  /// Waits while the queue is full (and while tasks taken by PushLater wait for
  /// a slot); false when the queue has been closed.
  bool Push(Task task) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || (items_.size() < capacity_ && later_.empty()); });
    if (closed_) return false;
    items_.push_back(std::move(task));
    not_empty_.notify_one();
    return true;
  }

  /// Never waits: a task that does not fit now takes the next free slot, in the
  /// order given, ahead of producers waiting in Push. False once closed.
  bool PushLater(Task task) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (items_.size() < capacity_ && later_.empty()) {
      items_.push_back(std::move(task));
      not_empty_.notify_one();
    } else {
      later_.push_back(std::move(task));
    }
    return true;
  }

  /// Waits while the queue is empty; nullopt once it has been closed.
  std::optional<Task> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    Task task = std::move(items_.front());
    items_.pop_front();
    if (!later_.empty()) {
      items_.push_back(std::move(later_.front()));
      later_.pop_front();
      if (later_.empty()) not_full_.notify_all();
    } else {
      not_full_.notify_one();
    }
    return task;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Task> items_;  // guarded by mu_
  std::deque<Task> later_;  // guarded by mu_: waiting for a slot, not for a producer
  bool closed_ = false;     // guarded by mu_
};

/// Counter of queued-but-unfinished tasks.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) zero_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    zero_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [&] { return count_ <= 0 || released_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  long count_ = 0;         // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return support::Clock::now(); }
  bool WaitTick(std::stop_token stop, std::chrono::milliseconds period) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
  }
};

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
        tasks_(kQueueCapacity),
        client_(ClientOptions(options.http)),
        tasksFile_(options.tasks_dir / "tasks.json"),
        logger_(logger),
        clock_(options.clock ? std::move(options.clock) : SystemClock()),
        sweep_period_(options.sweep_period),
        stall_timeout_(options.http.stall_timeout),
        disk_reserve_(options.disk_reserve),
        phase_observer_(std::move(options.phase_observer)),
        writer_(tasksFile_, [this](const TaskFileWriter::Sink& sink) { return writeList(sink); },
                logger_) {}

  ~ManagerImpl() override { Stop(); }

  ManagerImpl(const ManagerImpl&) = delete;
  ManagerImpl& operator=(const ManagerImpl&) = delete;

  void Start() {
    std::error_code ec;
    fs::create_directories(tasksFile_.parent_path(), ec);
    if (ec) {
      logger_.Error("Failed to create tasks directory",
                    {ErrorField(platform::FromErrorCode(ec, "mkdir", tasksFile_.parent_path()))});
    }
    workers_.reserve(static_cast<std::size_t>(concurrent_));
    for (int i = 0; i < concurrent_; ++i) {
      workers_.emplace_back([this] { worker(quit_.get_token()); });
    }
    loader_ = std::jthread([this] { loader(); });
    expiry_ = std::jthread([this] { cleanExpire(quit_.get_token()); });
  }

  Result<Task> GetTask(const std::string& url) const override {
    std::shared_lock lock(mu_);
    const auto it = tasksMap_.find(url);
    if (it == tasksMap_.end()) return Fail("任务不存在");
    return it->second;
  }

  void AddTask(Task task) override {
    {
      std::lock_guard lock(mu_);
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

  Result<void> RetryTask(const std::string& url) override {
    Task copy;
    {
      std::lock_guard lock(mu_);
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
    EnqueueLater(std::move(copy));
    return {};
  }

  Result<void> DelTask(const std::string& url) override {
    std::optional<Task> removed;
    {
      std::lock_guard lock(mu_);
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
    std::shared_lock lock(mu_);
    std::vector<Task> list;
    list.reserve(order_.size());
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) list.push_back(*it->second);
    return list;
  }

  std::optional<ListPlace> VisitTaskBatch(
      const std::optional<ListPlace>& after, std::size_t limit,
      const std::function<void(const Task&, const Progress*)>& visit) const override {
    limit = std::max<std::size_t>(limit, 1);
    std::shared_lock lock(mu_);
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
    (void)VisitTaskBatch(std::nullopt, std::numeric_limits<std::size_t>::max(), visit);
  }

  bool IsReady() const override { return initReady_.load(); }
  void Ready(bool flag) override { initReady_.store(flag); }
  void SetLoginToken(std::string token) override { loginToken_.Set(std::move(token)); }
  void Wait() override {
    wg_.Wait();
    if (auto r = writer_.Flush(); !r) logger_.Error("保存任务状态失败", {ErrorField(r.error())});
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
  static support::HttpClientOptions ClientOptions(const HttpSettings& s) {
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
  void storeTask(Task task) {
    auto [it, added] = tasksMap_.try_emplace(task.URL);
    if (!added) order_.erase(it->second.order_key);
    Changing(it->second) = std::move(task);
    it->second.order_key = {it->second.CreatedAt, ++stored_};
    // Tasks mostly arrive in creation order (new ones, and the file as it is
    // written), so the end is the right place nearly always.
    order_.emplace_hint(order_.end(), it->second.order_key, &it->second);
  }

  void eraseTask(std::unordered_map<std::string, StoredTask>::iterator it) {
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
      std::shared_lock lock(mu_);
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
    fs::path backup = tasksFile_;
    backup += ".bak." + CompactLocalTime(clock_->Now());
    if (auto r = platform::ReplaceFile(tasksFile_, backup); !r) {
      logger_.Error("任务文件备份失败", {Field("backup", backup), ErrorField(r.error())});
      keep_error_ = Error::Wrap("tasks file kept unchanged", r.error());
    }
    return backup;
  }

  Result<void> loadTasks() {
    const fs::path tmp = writer_.temp_path();
    std::error_code ec;
    if (fs::exists(tmp, ec)) {
      // A complete temporary file is a save that crashed just before its rename.
      auto text = ReadWholeFile(tmp);
      if (text && *text && DecodeTasks(**text)) (void)platform::ReplaceFile(tmp, tasksFile_);
      fs::remove(tmp, ec);
    }

    auto text = ReadWholeFile(tasksFile_);
    if (!text) {
      KeepBackup();
      return Fail(Error::Wrap("read tasks file failed", text.error()));
    }
    if (!*text) return {};
    auto decoded = DecodeTasks(**text);
    if (!decoded) {
      const fs::path backup = KeepBackup();
      logger_.Error("任务文件损坏，已创建备份", {Field("backup", backup), ErrorField(decoded.error())});
      return {};
    }
    text->reset();  // the file's text is not needed beside its tasks
    {
      std::lock_guard lock(mu_);
      tasksMap_.reserve(decoded->size());
    }
    for (auto& task : *decoded) {
      if (task.Status != kStatusDone) {
        task.Status = std::string(kStatusWaiting);
        task.ErrorMsg = std::string(kResetMessage);
      }
      std::optional<Task> queued;
      if (task.Status == kStatusWaiting) queued = task;
      {
        std::lock_guard lock(mu_);
        storeTask(std::move(task));
      }
      // Loading never waits for the queue: waiting tasks take free slots as the
      // workers drain it, and the list is ready (and writable) at once.
      if (queued) EnqueueLater(std::move(*queued));
    }
    return {};
  }

  void loader() {
    try {
      if (auto r = loadTasks(); !r) logger_.Error("Failed to load tasks", {ErrorField(r.error())});
    } catch (const std::exception& e) {
      logger_.Error("Failed to load tasks", {Field("error", std::string(e.what()))});
    }
    // Changes made while loading (a worker that took a loaded task) are written
    // by the first commit, which now holds the whole list.
    writer_.Open(keep_error_);
    Ready(true);
  }

  // ---- expiry ----

  void cleanExpire(std::stop_token stop) {
    while (clock_->WaitTick(stop, sweep_period_)) {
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
      std::lock_guard lock(mu_);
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
    if (auto r = saveTasks(); !r) logger_.Error("清理过期任务完成，保存任务状态失败", {ErrorField(r.error())});
    for (const auto& task : expired) discardPartial(task);
    for (const auto& url : failed) (void)RetryTask(url);
  }

  /// Removes the part a task that left the list kept for resuming, unless a
  /// task still in the list receives into the same file.
  void discardPartial(const Task& gone) {
    const fs::path tmp = PackageTempPath(gone);
    // Most tasks that leave have kept nothing: two lookups on disk instead of
    // a pass over the whole list for every one of a thousand deletes.
    std::error_code ec;
    if (!fs::exists(tmp, ec) && !fs::exists(ValidatorPath(tmp), ec)) return;
    {
      std::lock_guard lock(mu_);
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
        Run(*queued, stop);
      } catch (const std::exception& e) {
        Abandon(queued->URL, e.what());
      } catch (...) {
        Abandon(queued->URL, "unknown exception");
      }
      wg_.Done();
    }
  }

  /// The text of an attempt that ended in an exception.
  std::string ExceptionText(std::string_view what) {
    std::string prefix;
    try {
      prefix = support::FormatShortTime(clock_->Now()) + ": ";
    } catch (...) {
      prefix = support::FormatShortTime(support::Clock::now()) + ": ";
    }
    return prefix + "下载任务异常: " + std::string(what);
  }

  /// A fault outside the attempt itself (saving, the clock, memory): the task
  /// must not stay "下载中", where neither retry nor delete would reach it.
  void Abandon(const std::string& url, std::string_view what) noexcept {
    try {
      const std::string text = ExceptionText(what);
      logger_.Error("下载任务失败", {Field("error", text), Field("url", url)});
      {
        std::lock_guard lock(mu_);
        const auto it = tasksMap_.find(url);
        if (it == tasksMap_.end() || it->second.Status != kStatusDownloading) return;
        Task& task = Changing(it->second);
        task.Status = std::string(kStatusError);
        task.ErrorMsg = text;
        task.FinishedAt = support::Clock::now();
      }
      if (auto r = saveTasks(); !r) logger_.Error("下载任务完成，保存任务状态失败", {ErrorField(r.error())});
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
        std::lock_guard lock(owner_.mu_);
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

  void enterPhase(ProgressRecord& progress, const std::string& url, Phase phase) {
    progress.SetPhase(phase);
    if (phase_observer_) phase_observer_(url, phase);
  }

  void Run(const Task& queued, const std::stop_token& stop) {
    ProgressRecord progress;
    {
      std::unique_lock lock(mu_);
      const auto it = tasksMap_.find(queued.URL);
      if (it == tasksMap_.end()) {
        lock.unlock();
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

    bool interrupted = false;
    Result<void> attempt;
    try {
      enterPhase(progress, queued.URL, Phase::kDownload);
      attempt = processTask(queued, stop, interrupted, progress);
    } catch (const std::exception& e) {
      attempt = Fail(ExceptionText(e.what()));
    } catch (...) {
      attempt = Fail(ExceptionText("unknown exception"));
    }
    // A download cut off by shutdown is neither a success nor the package's
    // fault: it stays "下载中" and is reset and queued again at the next start.
    if (interrupted) return;
    if (!attempt) {
      logger_.Error("下载任务失败", {ErrorField(attempt.error())});
    } else {
      try {
        factory::SendDownLog(client_, queued.FactoryDomain, queued.ProductInfo.ID,
                             loginToken_.Get(), stop);
      } catch (...) {
        // The download-log call's outcome never changes the task's.
      }
    }

    {
      std::lock_guard lock(mu_);
      const auto it = tasksMap_.find(queued.URL);
      if (it == tasksMap_.end()) return;
      // Detached together with the status change: a listing never sees a
      // finished task with progress.
      it->second.progress = nullptr;
      Task& task = Changing(it->second);
      task.FinishedAt = clock_->Now();
      if (!attempt) {
        task.Status = std::string(kStatusError);
        task.ErrorMsg = attempt.error().message;
      } else {
        task.Status = std::string(kStatusDone);
        task.SavePath = queued.SavePath;
      }
    }
    if (auto r = saveTasks(); !r) logger_.Error("下载任务完成，保存任务状态失败", {ErrorField(r.error())});
  }

  /// One attempt; every failure text carries the local time "MM-DD hh:mm:ss: ".
  Result<void> processTask(Task task, const std::stop_token& stop, bool& interrupted,
                           ProgressRecord& progress) {
    auto r = Attempt(task, stop, interrupted, progress);
    if (r) return r;
    return Fail(Error(support::FormatShortTime(clock_->Now()) + ": " + r.error().message,
                      r.error().code));
  }

  Result<void> Attempt(const Task& task, const std::stop_token& stop, bool& interrupted,
                       ProgressRecord& progress) {
    const fs::path dir = platform::PathFromUtf8(task.SavePath);
    // New folders are synced into their parents here, the unpacked files and
    // their folders by the extraction: "下载完成" is recorded only once all of it
    // would survive a power cut.
    if (auto r = platform::CreateDirectoriesDurably(dir); !r) {
      return Fail(Error::Wrap("创建目录失败", r.error()));
    }

    const std::string tag = "[" + task.URL + "]";
    if (auto r = support::CheckRequestURL(task.URL); !r) {
      return Fail(Error("创建请求失败: " + r.error().message + tag));
    }
    support::HttpRequest request;
    request.method = "GET";
    request.url = task.URL;
    request.headers = {{"User-Agent", std::string(kUserAgent)},
                       {"Accept", "*/*"},
                       {"Connection", "keep-alive"}};

    // A part kept by an earlier attempt is continued where it ended.
    const fs::path tmp = PackageTempPath(task);
    const std::optional<Partial> partial = LoadPartial(tmp);
    if (partial) std::ranges::copy(RangeHeaders(*partial), std::back_inserter(request.headers));
    TempFile temp(*this, tmp);
    if (partial) temp.Claim();
    std::optional<support::HttpResponseHead> head;
    std::optional<Error> local_failure;  // ours, not the transfer's
    std::int64_t count = 0;
    // The whole package's length: declared by a 200 (unless it was compressed,
    // when the decoded byte count cannot be compared with it) or by a fitting 206.
    std::int64_t declared = -1;

    support::HttpSink sink;
    sink.stop = stop;
    sink.on_head = [&](const support::HttpResponseHead& h) {
      head = h;
      auto mode = platform::WritableFile::Mode::kTruncate;
      std::uint64_t needed = 0;  // bytes still to arrive, when known
      if (partial && h.status == 206) {
        const auto total = FittingTotal(h, *partial);
        if (!total) return false;
        mode = platform::WritableFile::Mode::kAppend;
        count = partial->size;
        declared = *total;
        if (*total > partial->size) needed = static_cast<std::uint64_t>(*total - partial->size);
      } else if (h.status == 200) {
        temp.MarkUnresumable();
        if (h.content_length && !h.Header("Content-Encoding")) declared = *h.content_length;
        if (h.content_length && *h.content_length > 0) needed = static_cast<std::uint64_t>(*h.content_length);
      } else {
        return false;
      }
      // Checked before anything is written, so a refusal leaves no new file; a
      // kept part stays for the attempt after the disk has room again.
      if (auto r = support::CheckDiskSpace(dir, needed, disk_reserve_); !r) {
        if (mode == platform::WritableFile::Mode::kAppend) temp.KeepIfResumable();
        local_failure = r.error();
        return false;
      }
      if (h.status == 200) {
        // Named before the first byte lands, so that a crash leaves a part
        // that can be resumed or none at all.
        const auto validator = ResumableFrom(h);
        if (auto r = validator ? SaveValidator(tmp, *validator) : DiscardValidator(tmp); !r) {
          (void)DiscardValidator(tmp);
        } else if (validator) {
          temp.MarkResumable();
        }
      }
      if (mode == platform::WritableFile::Mode::kAppend) temp.MarkResumable();
      auto file = platform::WritableFile::Open(tmp, mode, 0666);
      if (!file) {
        local_failure = Error::Wrap("创建临时文件失败", file.error());
        return false;
      }
      temp.Adopt(std::move(*file));
      progress.Begin(count, declared > 0 ? declared : 0);
      return true;
    };
    sink.on_data = [&](std::string_view piece) {
      if (auto r = temp.file().Write(piece); !r) {
        temp.MarkUnresumable();  // how much of the piece landed is unknown
        local_failure = Error::Wrap("保存文件失败", r.error());
        return false;
      }
      count += static_cast<std::int64_t>(piece.size());
      progress.Add(static_cast<std::int64_t>(piece.size()));
      return true;
    };

    auto streamed = client_.Stream(request, sink);
    if (local_failure) return Fail(*local_failure);
    if (head && head->status != 200 && head->status != 206) {
      return Fail(Error("下载文件失败: 状态码：" + std::to_string(head->status) + tag));
    }
    if (head && head->status == 206 && !temp.is_open()) {
      return Fail(Error("下载文件失败: 续传范围不符: " +
                        head->Header("Content-Range").value_or("") + tag));
    }
    // From here a failure of the transfer leaves a part worth keeping when the
    // server allows resuming it.
    if (!streamed && stop.stop_requested()) {
      interrupted = true;
      temp.KeepIfResumable();
      return Fail(streamed.error());
    }
    if (!streamed) {
      temp.KeepIfResumable();
      if (!head) return Fail(Error("下载文件失败: " + streamed.error().message + tag));
      if (streamed.error().message == support::kHttpStalled) {
        return Fail(Error(StallMessage(stall_timeout_)));
      }
      // A body that simply ended before its declared length is reported by the
      // length check below; any other receive error is a failed save.
      if (!(declared > 0 && EndedEarly(streamed.error()))) {
        return Fail(Error::Wrap("保存文件失败", streamed.error()));
      }
    }
    enterPhase(progress, task.URL, Phase::kVerify);
    if (!temp.is_open()) {
      // An empty 200 reply: no body byte arrived, so no file exists yet.
      auto file = platform::WritableFile::Open(tmp, platform::WritableFile::Mode::kTruncate, 0666);
      if (!file) return Fail(Error::Wrap("创建临时文件失败", file.error()));
      temp.Adopt(std::move(*file));
    }
    if (declared > 0 && count != declared) {
      if (count < declared) temp.KeepIfResumable();  // synced and closed on the way out
      return Fail(Error("文件大小不匹配: 期望 " + std::to_string(declared) + ", 实际 " +
                        std::to_string(count)));
    }
    // Not synced: the package is read back at once from memory and deleted once
    // unpacked; what must survive a power cut is the unpacked files, synced below.
    if (auto r = temp.file().Close(); !r) return Fail(Error::Wrap("保存文件失败", r.error()));
    if (auto r = support::ValidateZip(tmp); !r) return Fail(Error::Wrap("无效的ZIP文件", r.error()));
    // The declared sizes bound what extraction writes, so an archive claiming
    // more than the volume can take is refused before its first file.
    auto unpacked = support::ZipDeclaredSize(tmp);
    if (!unpacked) return Fail(Error::Wrap("无效的ZIP文件", unpacked.error()));
    if (auto r = support::CheckDiskSpace(dir, *unpacked, disk_reserve_); !r) return r;
    enterPhase(progress, task.URL, Phase::kUnpack);
    if (auto r = support::ExtractZip(tmp, dir, support::OutsidePolicy::kSkip,
                                     support::Durability::kSyncedButDestination);
        !r) {
      return Fail(Error::Wrap("解压文件失败", r.error()));
    }
    // The package goes before the task is recorded finished, and one sync of the
    // customer folder makes both its removal and the unpacked entries durable:
    // a power cut can bring back neither the package nor a half-unpacked folder.
    temp.Remove();
    if (auto r = platform::SyncDirectory(dir); !r) {
      return Fail(Error::Wrap("解压文件失败", r.error()));
    }
    logger_.Info("下载任务完成", {Field("url", task.URL)});
    return {};
  }

  /// The temporary download file: closed and deleted with its validator when
  /// the attempt ends, unless the attempt kept it to be resumed.
  class TempFile {
   public:
    TempFile(ManagerImpl& owner, fs::path path) : owner_(owner), path_(std::move(path)) {}
    ~TempFile() {
      if (keep_) {
        owner_.keepPartial(file_, path_);
      } else {
        Remove();
      }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void Adopt(platform::WritableFile file) {
      file_ = std::move(file);
      created_ = true;
    }
    platform::WritableFile& file() { return *file_; }
    /// The server named this version and serves ranges: a part can be resumed.
    void MarkResumable() { resumable_ = true; }
    void MarkUnresumable() { resumable_ = false; }
    /// Keeps the part received so far (and its validator) if it can be resumed.
    void KeepIfResumable() { keep_ = resumable_ && created_; }
    /// The kept part at the path is this attempt's to continue or to remove.
    void Claim() {
      created_ = true;
      resumable_ = true;
    }
    /// Closes and deletes the file and its validator now; true if there was a file.
    bool Remove() {
      keep_ = false;
      (void)DiscardValidator(path_);
      if (!created_) return false;
      owner_.rmTempFile(file_, path_, created_);
      created_ = false;
      return true;
    }
    [[nodiscard]] bool is_open() const { return file_.has_value(); }

   private:
    ManagerImpl& owner_;
    fs::path path_;
    std::optional<platform::WritableFile> file_;
    bool created_ = false;
    bool resumable_ = false;
    bool keep_ = false;
  };

  /// Closes a part kept for the next attempt, synced so that it is what the
  /// validator beside it describes even after a power cut.
  void keepPartial(std::optional<platform::WritableFile>& file, const fs::path& path) {
    if (!file || !file->is_open()) return;
    auto r = SyncValidator(path);
    if (r) r = file->Sync();
    if (r) r = file->Close();
    if (r) r = platform::SyncDirectory(path.parent_path());
    if (!r) {
      logger_.Warn("保留未完成的下载失败", {ErrorField(r.error()), Field("tmpFile", path)});
      (void)file->Close();
      (void)DiscardPartial(path);
      return;
    }
    logger_.Info("保留未完成的下载，下次继续", {Field("tmpFile", path)});
  }

  void rmTempFile(std::optional<platform::WritableFile>& file, const fs::path& path,
                  bool created) {
    if (!created) return;
    if (file && file->is_open()) {
      if (auto r = file->Close(); !r) logger_.Warn("关闭ZIP文件句柄失败", {ErrorField(r.error())});
    }
#if defined(_WIN32)
    // Scanners and indexers briefly hold freshly closed files open on Windows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      logger_.Error("删除临时文件失败",
                    {ErrorField(platform::FromErrorCode(ec, "remove", path)), Field("tmpFile", path)});
    }
  }

  const int concurrent_;
  TaskQueue tasks_;
  WaitGroup wg_;
  support::HttpClient client_;
  // Exclusive for changes; shared for readers of the whole list (listings, commits).
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, StoredTask> tasksMap_;  // guarded by mu_
  /// Creation order of the tasks in tasksMap_ (their addresses stay put).
  std::map<std::pair<TimePoint, std::uint64_t>, const StoredTask*> order_;  // guarded by mu_
  std::uint64_t stored_ = 0;                                                 // guarded by mu_
  const fs::path tasksFile_;
  logging::Logger& logger_;
  support::Guarded<std::string> loginToken_;
  std::stop_source quit_;
  std::optional<Error> keep_error_;  // loader thread only, until it opens the writer
  std::atomic<bool> initReady_{false};
  const std::shared_ptr<Clock> clock_;
  const std::chrono::milliseconds sweep_period_;
  const std::chrono::milliseconds stall_timeout_;
  const std::uint64_t disk_reserve_;
  const std::function<void(const std::string&, Phase)> phase_observer_;
  std::once_flag stopped_;
  std::vector<std::jthread> workers_;
  std::jthread loader_;
  std::jthread expiry_;
  TaskFileWriter writer_;  // last: its commits read the members above
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

std::shared_ptr<Manager> NewManager(int concurrent, logging::Logger& logger,
                                    ManagerOptions options) {
  auto manager = std::make_shared<ManagerImpl>(concurrent, logger, std::move(options));
  manager->Start();
  return manager;
}

}  // namespace quorvel::download
