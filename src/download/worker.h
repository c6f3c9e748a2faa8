// One attempt at one task's package: receive it (or the rest of a part kept by
// an earlier attempt), check its length, the archive and the free space,
// unpack it into the customer folder and sync what must survive a power cut.
//
// A Worker is the manager's Attempter (attempt.h) and knows nothing of the task
// list. One Worker serves every worker thread at once; it holds no state of its
// own beyond its settings and the free-space claims of the attempts running
// now, and each attempt's files are its own. A failure comes back as the text
// the task records; a part worth resuming is kept on the way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "download/attempt.h"
#include "download/disk_claims.h"
#include "download/progress.h"
#include "download/task.h"

namespace quorvel::logging {
class Logger;
}
namespace quorvel::support {
class HttpClient;
}

namespace quorvel::download {

struct WorkerOptions {
  /// How long a body may bring no byte before the attempt fails, as its text
  /// says; the manager sets it from its HTTP settings, which enforce it.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  /// Space left free on the customer folder's volume.
  std::uint64_t disk_reserve = std::uint64_t{1} << 30;
  /// Called with no lock held each time a task enters a phase.
  std::function<void(const std::string& url, Phase phase)> phase_observer;
  /// The volume's free space; empty: the platform's answer (tests set it).
  DiskClaims::FreeSpace free_space;
};

class Worker final : public Attempter {
 public:
  /// `client` and `logger` must outlive the worker.
  Worker(support::HttpClient& client, logging::Logger& logger, WorkerOptions options);

  /// Downloads, checks and unpacks `task`'s package into its SavePath,
  /// publishing progress on the way; interrupted when `stop` cut the transfer off.
  [[nodiscard]] AttemptOutcome Attempt(const Task& task, const std::stop_token& stop,
                                       ProgressRecord& progress) override;

 private:
  support::HttpClient& client_;
  logging::Logger& logger_;
  const WorkerOptions options_;
  /// What the attempts running now still mean to write: the reserve is kept
  /// against all of them together.
  DiskClaims claims_;
};

}  // namespace quorvel::download
