/*
 * Pings the service manager from a background thread, each ping depending on a progress callback,
 * and detects download movement by comparing snapshots of the task list. The thread runs from
 * Start until Stop, which the destructor also calls.
 */
#include "app/service_watchdog.h"

#include <utility>

#include "download/manager.h"
#include "download/task.h"

namespace quorvel::app {

bool DownloadActivity::Moved(const download::Manager& manager) {
  Sample now;
  manager.VisitTasksWithProgress([&now](const download::Task& task, const download::Progress* p) {
    ++now.total;
    if (task.Status == download::kStatusWaiting) ++now.waiting;
    if (task.Status == download::kStatusDownloading) ++now.downloading;
    if (task.Status == download::kStatusDone) ++now.done;
    if (task.Status == download::kStatusError) ++now.failed;
    if (p != nullptr) {
      now.received += p->received;
      // The + 1 lets a task that gains a progress record change the sum even while its phase value
      // is 0.
      now.phases += static_cast<std::uint64_t>(p->phase) + 1;
    }
  });
  const std::lock_guard lock(mu_);
  // The first look has no earlier sample and counts as movement. Every call replaces the sample,
  // so all callers share one baseline.
  const bool moved = !last_ || !(*last_ == now);
  last_ = now;
  return moved;
}

ServiceWatchdog::ServiceWatchdog(Deps deps)
    : deps_(std::move(deps)), clock_(deps_.clock ? deps_.clock : support::RealClock()) {}

ServiceWatchdog::~ServiceWatchdog() { Stop(); }

bool ServiceWatchdog::Tick() {
  if (!deps_.notifier.active()) return false;
  // Without a callback, progress is assumed.
  if (deps_.making_progress && !deps_.making_progress()) return false;
  // A service manager that cannot be reached cannot be told anything else either.
  if (!deps_.notifier.Notify("WATCHDOG=1")) return false;
  ++pings_;
  return true;
}

void ServiceWatchdog::Start() {
  // A second Start while the thread exists does nothing; after Stop has joined it, Start works
  // again.
  if (thread_.joinable() || deps_.interval.count() <= 0 || !deps_.notifier.active()) return;
  thread_ = std::jthread([this](std::stop_token stop) {
    const auto period = deps_.interval / 2;
    auto next = clock_->SteadyNow();
    while (!stop.stop_requested()) {
      Tick();
      // Deadlines advance from the previous deadline, so time spent in Tick does not add up as
      // drift: a 30 s interval aims at 0, 15, 30 s.
      next += period;
      if (!clock_->WaitUntil(stop, next)) return;
    }
  });
}

void ServiceWatchdog::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace quorvel::app
