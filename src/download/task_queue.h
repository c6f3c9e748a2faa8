// The hand-over between the manager and its workers: a bounded FIFO queue of
// task copies, and a count of the tasks queued but not yet finished.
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

class TaskQueue {
 public:
  explicit TaskQueue(std::size_t capacity) : capacity_(capacity) {}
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

  /// Waits while the queue is empty; nullopt once it has been closed.
  [[nodiscard]] std::optional<Task> Pop();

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
