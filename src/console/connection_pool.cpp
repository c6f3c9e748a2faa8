#include "console/connection_pool.h"

#include <utility>
#include <vector>

namespace quorvel::console {

ConnectionPool::ConnectionPool(std::size_t max_workers, std::chrono::milliseconds idle_end)
    : max_workers_(max_workers == 0 ? 1 : max_workers), idle_end_(idle_end) {}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  platform::MutexLock lock(mu_);
  if (closed_) return;
  if (auto ended = TakeEnded(); !ended.empty()) {
    lock.Unlock();
    ended.clear();  // each has left its loop; joining only waits for its return
    lock.Lock();
  }
  jobs_.push_back(std::move(job));
  // Every waiting connection gets a worker of its own while the cap allows.
  if (jobs_.size() > idle_ && alive_ < max_workers_) {
    Worker& worker = workers_.emplace_back();
    ++alive_;
    worker.thread = std::jthread([this, &worker] { Work(worker); });
  }
  wake_.NotifyOne();
}

void ConnectionPool::shutdown() {
  std::list<Worker> workers;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    workers = std::move(workers_);
  }
  wake_.NotifyAll();
  workers.clear();  // joins
}

std::size_t ConnectionPool::workers() const {
  platform::MutexLock lock(mu_);
  return alive_;
}

void ConnectionPool::Work(Worker& self) {
  platform::MutexLock lock(mu_);
  while (true) {
    ++idle_;
    const bool woken = wake_.WaitFor(lock, idle_end_, [this]() REQUIRES(mu_) {
      return closed_ || !jobs_.empty();
    });
    --idle_;
    if (jobs_.empty() && (closed_ || !woken)) break;  // shut down, or idle too long
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.Unlock();
    job();  // httplib's connection task catches what its handlers throw
    job = nullptr;
    lock.Lock();
  }
  --alive_;
  self.ended = true;
}

std::list<ConnectionPool::Worker> ConnectionPool::TakeEnded() {
  std::list<Worker> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (it->ended) ended.splice(ended.end(), workers_, it);
    it = next;
  }
  return ended;
}

}  // namespace quorvel::console
