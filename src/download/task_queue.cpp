/*
 * Orders everything waiting for a slot by one arrival counter, under a single mutex. Push and
 * PushLater both draw from it, and a slot freed by Pop goes through AdmitLocked, which moves
 * parked tasks in itself but can only wake a blocked producer to insert its own. Retries bypass
 * slots and numbers, and are limited by how many are held between Pop and RetryDone.
 */
#include "download/task_queue.h"

#include <utility>

namespace quorvel::download {

// Every task gets an arrival number; a free slot goes to the smallest number
// among the tasks pushed for later and the producers waiting in Push.
std::optional<std::uint64_t> TaskQueue::NextTurnLocked() const {
  std::optional<std::uint64_t> next;
  if (!later_.empty()) next = later_.front().first;
  // With 4 at the front of later_ and producers 3 and 7 waiting, this gives 3, so AdmitLocked
  // parks task 4 until producer 3 has pushed.
  if (!producers_.empty() && (!next || *producers_.begin() < *next)) next = *producers_.begin();
  return next;
}

void TaskQueue::AdmitLocked() {
  while (items_.size() < capacity_ && !later_.empty() && NextTurnLocked() == later_.front().first) {
    items_.push_back(std::move(later_.front().second));
    later_.pop_front();
    not_empty_.NotifyOne();
  }
  // Wakes all of them because the condition variable cannot pick out the producer whose number is
  // next; the others see a smaller number and wait again.
  if (items_.size() < capacity_ && !producers_.empty()) not_full_.NotifyAll();
}

bool TaskQueue::Push(Task task) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  const std::uint64_t arrival = arrivals_++;
  producers_.insert(arrival);
  not_full_.Wait(lock, [&]() REQUIRES(mu_) {
    return closed_ || (items_.size() < capacity_ && NextTurnLocked() == arrival);
  });
  // Must come before AdmitLocked below: a number left in the set would stay the smallest and block
  // all later arrivals.
  producers_.erase(arrival);
  if (closed_) return false;
  items_.push_back(std::move(task));
  not_empty_.NotifyOne();
  AdmitLocked();
  return true;
}

bool TaskQueue::PushLater(Task task) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  later_.emplace_back(arrivals_++, std::move(task));
  AdmitLocked();
  return true;
}

bool TaskQueue::PushRetry(Task task) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  retries_.push_back(std::move(task));
  not_empty_.NotifyOne();
  return true;
}

std::optional<QueuedTask> TaskQueue::Pop() {
  platform::MutexLock lock(mu_);
  const auto retry_free = [&]() REQUIRES(mu_) {
    return !retries_.empty() && retries_held_ < retry_workers_;
  };
  not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty() || retry_free(); });
  if (closed_) return std::nullopt;
  // The wait ended without closing, so empty items_ means retry_free() held and retries_ has a
  // front. Taking it frees no slot, hence no AdmitLocked.
  if (items_.empty()) {
    QueuedTask queued{std::move(retries_.front()), true};
    retries_.pop_front();
    ++retries_held_;
    return queued;
  }
  QueuedTask queued{std::move(items_.front()), false};
  items_.pop_front();
  AdmitLocked();
  return queued;
}

void TaskQueue::RetryDone() {
  platform::MutexLock lock(mu_);
  if (retries_held_ > 0) --retries_held_;
  if (!retries_.empty()) not_empty_.NotifyAll();
}

std::size_t TaskQueue::WaitingProducers() {
  platform::MutexLock lock(mu_);
  return producers_.size();
}

void TaskQueue::Close() {
  platform::MutexLock lock(mu_);
  closed_ = true;
  not_full_.NotifyAll();
  not_empty_.NotifyAll();
}

void WaitGroup::Add() {
  platform::MutexLock lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  platform::MutexLock lock(mu_);
  if (--count_ <= 0) zero_.NotifyAll();
}

void WaitGroup::Release() {
  platform::MutexLock lock(mu_);
  released_ = true;
  zero_.NotifyAll();
}

void WaitGroup::Wait() {
  platform::MutexLock lock(mu_);
  zero_.Wait(lock, [&]() REQUIRES(mu_) { return count_ <= 0 || released_; });
}

}  // namespace quorvel::download
