#include "console/connection_pool.h"

#include <utility>
#include <vector>

namespace quorvel::console {

ConnectionPool::ConnectionPool(std::size_t max_workers, std::chrono::milliseconds idle_end)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_end_(idle_end) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  ReapEnded(lock);
  jobs_.push_back(std::move(job));
  // Every waiting connection gets a worker of its own while the cap allows.
  if (jobs_.size() > idle_ && alive_ < max_workers_) {
    Worker& worker = workers_.emplace_back();
    ++alive_;
    worker.thread = std::jthread([this, &worker] { Work(worker); });
  }
  wake_.notify_one();
}

void ConnectionPool::shutdown() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers = std::move(workers_);
  }
  wake_.notify_all();
  workers.clear();  // joins
}

std::size_t ConnectionPool::workers() const {
  std::lock_guard lock(mu_);
  return alive_;
}

void ConnectionPool::Work(Worker& self) {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    const bool woken = wake_.wait_for(lock, idle_end_, [this] { return closed_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty() && (closed_ || !woken)) break;  // shut down, or idle too long
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // httplib's connection task catches what its handlers throw
    job = nullptr;
    lock.lock();
  }
  --alive_;
  self.ended = true;
}

void ConnectionPool::ReapEnded(std::unique_lock<std::mutex>& lock) {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  if (ended.empty()) return;
  lock.unlock();
  ended.clear();  // each has left its loop; joining only waits for its return
  lock.lock();
}

}  // namespace quorvel::console
