#include "download/task_queue.h"

#include <utility>

namespace quorvel::download {

bool TaskQueue::Push(Task task) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return closed_ || (items_.size() < capacity_ && later_.empty()); });
  if (closed_) return false;
  items_.push_back(std::move(task));
  not_empty_.notify_one();
  return true;
}

bool TaskQueue::PushLater(Task task) {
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

std::optional<Task> TaskQueue::Pop() {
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

void TaskQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_full_.notify_all();
  not_empty_.notify_all();
}

void WaitGroup::Add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) zero_.notify_all();
}

void WaitGroup::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0 || released_; });
}

}  // namespace quorvel::download
