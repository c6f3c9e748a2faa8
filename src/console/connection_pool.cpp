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
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->called = true;
    worker->wake.NotifyOne();
  } else if (alive_ < max_workers_) {
    // Every waiting connection gets a worker of its own while the cap allows;
    // beyond it the job waits for the first worker that is done.
    Worker& worker = workers_.emplace_back();
    ++alive_;
    worker.thread = std::jthread([this, &worker] { Work(worker); });
  }
}

void ConnectionPool::shutdown() {
  std::list<Worker> workers;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    for (Worker* idle : idle_) idle->wake.NotifyOne();
    workers = std::move(workers_);
  }
  workers.clear();  // joins
}

std::size_t ConnectionPool::workers() const {
  platform::MutexLock lock(mu_);
  return alive_;
}

void ConnectionPool::Work(Worker& self) {
  platform::MutexLock lock(mu_);
  while (true) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      job();  // httplib's connection task catches what its handlers throw
      job = nullptr;
      lock.Lock();
      continue;
    }
    if (closed_) break;  // what was queued has run
    self.called = false;
    idle_.push_back(&self);
    (void)self.wake.WaitFor(lock, idle_end_,
                            [this, &self]() REQUIRES(mu_) { return self.called || closed_; });
    if (!self.called) {
      std::erase(idle_, &self);
      if (!closed_) break;  // idle too long
    }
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
