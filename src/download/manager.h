// The download manager: the task list, its crash-safe file, the download
// workers and the hourly expiry sweep. The task itself is in task.h, the queue
// between the list and the workers in task_queue.h, the seam between a worker
// thread and one attempt at one package in attempt.h, and the attempt the
// manager makes unless given another in worker.h.
//
// One Manager per process. It owns its threads: `concurrent` workers, a loader
// that reads tasks.json once at start, and the expiry task; Stop() (or the
// destructor) closes the queue, wakes every blocked producer and joins them all.
// Every public operation is safe to call from any thread. The task list is a map
// from URL to Task guarded by one lock, with an index in creation order for the
// listing; tasks are values, copied in and out.
// tasks.json has one writer (TaskFileWriter): a change marks the list, and one
// background commit writes the whole list for every change made meanwhile,
// through tasks.json.tmp and a rename, file and folder synced, so a crash or
// power loss leaves the old or the new complete file. Commits wait until loading
// has ended, and a task file that cannot be read is copied to a backup name
// before anything else is written. A task is recorded "下载完成" only once its
// unpacked files and the folders holding them are synced, and a fault inside a
// worker (an exception included) ends the task as "错误".
// A package is neither received nor unpacked onto a volume that would then hold
// less than the reserve free ("磁盘空间不足"); the hourly sweep retries it.
// A package cut off part way is kept for the next attempt when the server can
// continue it (resume.h); it goes when the task finishes, is deleted or expires,
// and so does one an older release left under the old name.
// Retries nobody asked for (the hourly sweep's, failed tasks at start) queue
// behind every other task and never take the last free worker (task_queue.h).
// Loading that ends in an exception blocks every save for the run: the file is
// never replaced by the part of the list that was read.
// While a worker holds a task it publishes the task's live progress
// (progress.h), which the listing reads beside the task; it is never saved.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "download/attempt.h"
#include "download/progress.h"
#include "download/task.h"
#include "download/worker.h"
#include "platform/error.h"
#include "support/clock.h"

namespace quorvel::logging {
class Logger;
}
namespace quorvel::support {
struct HttpClientOptions;
}

namespace quorvel::download {

/// The HTTP client settings used for package downloads and download-log calls.
struct HttpSettings {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  /// The whole exchange, body included; a package that takes longer fails. Time
  /// spent waiting on the shared speed limit is not counted.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(600)};
  /// A package whose body brings no byte for this long fails with
  /// "下载停滞: 60秒未收到数据" and keeps its part for resuming; waits on the
  /// shared speed limit are not counted.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  /// From sending the request until the reply's head has arrived.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  /// A pooled connection idle for longer is closed instead of reused.
  std::chrono::seconds idle_connection_lifetime{90};
  long max_redirects = 10;
  /// A PEM bundle to trust instead of the system store (QUORVEL_CA_BUNDLE); empty: system.
  std::string ca_bundle;
};

/// The options of the client the manager downloads packages and sends
/// download-log calls with.
[[nodiscard]] support::HttpClientOptions DownloadClientOptions(const HttpSettings& settings);

struct ManagerOptions {
  /// Folder of tasks.json: runtime/tmp under the root path.
  std::filesystem::path tasks_dir;
  HttpSettings http;
  /// Task times and the expiry timer; null: support::RealClock().
  std::shared_ptr<support::TimeSource> clock;
  std::chrono::milliseconds sweep_period{std::chrono::hours(1)};
  /// The Worker's settings: its space reserve on the customer folders' volume
  /// (1 GiB; tests set less), its phase observer and free-space source. Its
  /// stall_timeout is taken from `http`, which enforces it.
  WorkerOptions worker;
  /// What the worker threads run for each task.
  std::shared_ptr<Attempter> attempter;  ///< null: a Worker on the manager's client
  /// Called on the loader's thread for every task read from tasks.json, before
  /// it is stored; tests throw from it, as the allocations of a long list can.
  std::function<void(const Task&)> load_observer;
};

class Manager {
 public:
  static constexpr std::size_t kQueueCapacity = 100;
  static constexpr int kDefaultConcurrent = 5;

  virtual ~Manager() = default;

  /// A copy of the stored task, or "任务不存在".
  [[nodiscard]] virtual Result<Task> GetTask(const std::string& url) const = 0;
  /// Stores a new task as waiting and queues it (blocking while the queue is
  /// full); the next commit writes it. An address already in the list is logged
  /// and left unchanged.
  virtual void AddTask(Task task) = 0;
  /// Re-queues a finished or failed task without waiting: it is "待下载" at once
  /// and takes the next free slot of the queue. "任务不存在" for an unknown
  /// address and "任务已在下载队列中" for a task that is waiting or downloading.
  [[nodiscard]] virtual Result<void> RetryTask(const std::string& url) = 0;
  /// Removes a finished or failed task from the list (files stay on disk); a task
  /// in another state stays and the call still succeeds. "任务不存在" if unknown.
  [[nodiscard]] virtual Result<void> DelTask(const std::string& url) = 0;
  /// Every task, the one created last first.
  [[nodiscard]] virtual std::vector<Task> GetAllTasks() const = 0;
  /// Calls `visit` for every task, the one created last first, without copying
  /// them, with each task's live progress: a snapshot taken during the visit
  /// for a task a worker holds, null for every other task. The list cannot
  /// change meanwhile, so `visit` must be quick and must not call the manager.
  /// (The default walks a copy from GetAllTasks and has no workers: always null.)
  virtual void VisitTasksWithProgress(
      const std::function<void(const Task&, const Progress*)>& visit) const {
    for (const Task& task : GetAllTasks()) visit(task, nullptr);
  }
  /// A place in the list's order, for walking it in batches.
  struct ListPlace {
    TimePoint created;
    std::uint64_t sequence = 0;
  };
  /// VisitTasksWithProgress for at most `limit` tasks, starting after `after`
  /// (from the one created last when empty); returns the last task's place to
  /// go on after, or nullopt once the list has ended. The list is held only for
  /// one batch: tasks created between two batches are not visited, removed ones
  /// are not visited any more, and no task is visited twice. (The default visits
  /// everything at once.)
  virtual std::optional<ListPlace> VisitTaskBatch(
      const std::optional<ListPlace>& after, std::size_t limit,
      const std::function<void(const Task&, const Progress*)>& visit) const {
    (void)limit;
    if (!after) VisitTasksWithProgress(visit);
    return std::nullopt;
  }

  [[nodiscard]] virtual bool IsReady() const = 0;
  virtual void Ready(bool flag) = 0;
  /// The token sent with download-log calls; empty clears it.
  virtual void SetLoginToken(std::string token) = 0;
  /// Blocks until every task queued so far has been finished by a worker (or the
  /// manager has been stopped), then until every change made so far is on disk,
  /// and returns that save's result: a failure means tasks may exist only in
  /// memory. Retries of failed tasks by the hourly sweep (and failed tasks found
  /// at start) are not waited for: they wait behind every other task.
  [[nodiscard]] virtual Result<void> Wait() = 0;

  /// Shuts the manager down: workers finish the task in hand and end, blocked
  /// producers return, the expiry task saves a last time. Idempotent.
  virtual void Stop() = 0;

  [[nodiscard]] virtual const std::filesystem::path& tasks_file() const = 0;
};

/// Creates the manager and starts its workers (0 or less means 5), its loader
/// and its expiry task. Returns at once; loading goes on in the background and
/// IsReady() turns true when it has ended.
std::shared_ptr<Manager> NewManager(int concurrent, logging::Logger& logger,
                                    ManagerOptions options);

}  // namespace quorvel::download
