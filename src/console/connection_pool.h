// The console's connection workers: one thread per open connection, made when a
// connection arrives and no worker is free, up to a cap.
//
// The server hands each accepted connection to the pool, and the connection's
// worker serves it until it closes. A fixed handful of workers would let a few
// slow or idle clients (a request head sent a byte at a time, an open
// keep-alive connection) hold every worker while the pages' own requests wait
// behind them; here each such client holds only its own thread. Workers that
// stay idle for a while end. Beyond the cap, connections wait in order.
//
// enqueue runs on the server's accept thread; shutdown (or destruction) lets
// the waiting connections be served, then joins every worker.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace quorvel::console {

class ConnectionPool final : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t max_workers,
                          std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> job) override;
  void shutdown() override;

  /// Workers alive now (for tests and figures).
  [[nodiscard]] std::size_t workers() const;

 private:
  struct Worker {
    std::jthread thread;
    platform::CondVar wake;  ///< with the pool's mu_: a job for it, or the pool closed
    bool called = false;     ///< guarded by the pool's mu_: taken off idle_ for a job
    bool ended = false;      ///< guarded by the pool's mu_
  };
  void Work(Worker& self) EXCLUDES(mu_);
  /// Takes the workers that have ended out of workers_, for the caller to join
  /// once it has let go of mu_.
  [[nodiscard]] std::list<Worker> TakeEnded() REQUIRES(mu_);

  const std::size_t max_workers_;
  const std::chrono::milliseconds idle_end_;
  mutable platform::Mutex mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<Worker> workers_ GUARDED_BY(mu_);
  /// Idle workers, the most recently idle last: a new job goes to that one, so
  /// under a steady trickle the others reach their idle limit and end instead of
  /// taking turns and living on.
  std::vector<Worker*> idle_ GUARDED_BY(mu_);
  std::size_t alive_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quorvel::console
