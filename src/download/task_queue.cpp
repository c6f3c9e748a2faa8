#include "download/task_queue.h"

#include <utility>

namespace quorvel::download {

bool TaskQueue::Push(Task task) {
  platform::MutexLock lock(mu_);
  not_full_.Wait(lock, [&]() REQUIRES(mu_) {
    return closed_ || (items_.size() < capacity_ && later_.empty());
  });
  if (closed_) return false;
  items_.push_back(std::move(task));
  not_empty_.NotifyOne();
  return true;
}

bool TaskQueue::PushLater(Task task) {
  platform::MutexLock lock(mu_);
  if (closed_) return false;
  if (items_.size() < capacity_ && later_.empty()) {
    items_.push_back(std::move(task));
    not_empty_.NotifyOne();
  } else {
    later_.push_back(std::move(task));
  }
  return true;
}

std::optional<Task> TaskQueue::Pop() {
  platform::MutexLock lock(mu_);
  not_empty_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  Task task = std::move(items_.front());
  items_.pop_front();
  if (!later_.empty()) {
    items_.push_back(std::move(later_.front()));
    later_.pop_front();
    if (later_.empty()) not_full_.NotifyAll();
  } else {
    not_full_.NotifyOne();
  }
  return task;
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
