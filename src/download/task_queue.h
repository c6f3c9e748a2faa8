// The hand-over between the manager and its workers: a bounded FIFO queue of
// task copies, and a count of the tasks queued but not yet finished.
//
// Retries of failed tasks that nobody asked for (the hourly sweep, and failed
// tasks found at start) go into a second lane: a worker takes one only when no
// other task waits, and never with the last free worker, so a backlog of them,
// however slow, neither holds back new tasks nor keeps a worker from them.
//
// Both are safe to use from any thread. Closing the queue wakes every producer
// blocked in Push and every worker blocked in Pop; releasing the wait group
// wakes everyone in Wait. Neither can be reopened: they belong to one manager
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include "download/task.h"
#include "platform/mutex.h"

namespace quorvel::download {

/// A task handed to a worker, and whether it came from the retry lane.
struct QueuedTask {
  Task task;
  bool retry = false;
};

class TaskQueue {
 public:
  /// `retry_workers`: how many workers may hold retries at once (at least 1).
  explicit TaskQueue(std::size_t capacity, std::size_t retry_workers = 1)
      : capacity_(capacity), retry_workers_(retry_workers < 1 ? 1 : retry_workers) {}
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  /// Waits while the queue is full, and while tasks that arrived before this one
  /// (from PushLater or other producers) still wait for a slot; false when the
  /// queue has been closed.
  [[nodiscard]] bool Push(Task task);

  /// Never waits: a task that does not fit now takes a free slot later, in
  /// arrival order with the producers waiting in Push (a retry backlog does not
  /// hold back a new task that arrived before most of it). False once closed.
  [[nodiscard]] bool PushLater(Task task);

  /// Never waits: the task goes to the retry lane, unbounded, taken only when
  /// nothing else waits. False once closed.
  [[nodiscard]] bool PushRetry(Task task);

  /// Waits while there is nothing to take; nullopt once it has been closed.
  /// A task from the retry lane must be handed back with RetryDone when its
  /// worker has finished with it.
  [[nodiscard]] std::optional<QueuedTask> Pop();
  void RetryDone();

  void Close();

  /// Producers blocked in Push now.
  [[nodiscard]] std::size_t WaitingProducers();

 private:
  /// Moves waiting tasks into free slots, oldest arrival first; wakes producers
  /// whose turn has come.
  void AdmitLocked() REQUIRES(mu_);
  /// The arrival number of the task whose turn is next.
  [[nodiscard]] std::optional<std::uint64_t> NextTurnLocked() const REQUIRES(mu_);

  const std::size_t capacity_;
  platform::Mutex mu_;
  platform::CondVar not_full_;
  platform::CondVar not_empty_;
  std::deque<Task> items_ GUARDED_BY(mu_);
  /// Tasks waiting for a slot without a producer, with their arrival numbers.
  std::deque<std::pair<std::uint64_t, Task>> later_ GUARDED_BY(mu_);
  const std::size_t retry_workers_;
  std::deque<Task> retries_ GUARDED_BY(mu_);
  std::size_t retries_held_ GUARDED_BY(mu_) = 0;  ///< taken from retries_, not yet done
  /// Arrival numbers of the producers waiting in Push.
  std::set<std::uint64_t> producers_ GUARDED_BY(mu_);
  std::uint64_t arrivals_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

/// Counter of queued-but-unfinished tasks.
class WaitGroup {
 public:
  void Add();
  void Done();
  /// Lets every present and future Wait return, whatever the count.
  void Release();
  /// Blocks until the count is back at zero or the group is released.
  void Wait();

 private:
  platform::Mutex mu_;
  platform::CondVar zero_;
  long count_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvel::download
