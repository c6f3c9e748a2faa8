// One attempt at one task's package, as the manager's worker threads see it:
// the manager marks the task running, calls Attempt, and records the outcome;
// it never looks inside. Tests give the manager an Attempter of their own to
// hold a task "下载中" or end it any way they need, without a server.
//
// An Attempter serves every worker thread at once. A failure comes back as an
// outcome, never as an exception; one that escapes anyway ends the task as
// "错误" all the same (the manager catches it).
#pragma once

#include <stop_token>
#include <utility>

#include "download/progress.h"
#include "download/task.h"
#include "platform/error.h"

namespace quorvel::download {

struct AttemptOutcome {
  enum class Kind {
    kDone,         ///< unpacked and synced: "下载完成"
    kFailed,       ///< `error` is the task's new ErrorMsg, before its time prefix
    kInterrupted,  ///< cut off by a stop: nobody's fault, the task stays "下载中"
  };
  Kind kind = Kind::kDone;
  Error error;

  [[nodiscard]] static AttemptOutcome Done() { return {}; }
  [[nodiscard]] static AttemptOutcome Failed(Error error) {
    return {.kind = Kind::kFailed, .error = std::move(error)};
  }
  [[nodiscard]] static AttemptOutcome Interrupted() {
    return {.kind = Kind::kInterrupted, .error = Error()};
  }
};

class Attempter {
 public:
  virtual ~Attempter() = default;
  /// Runs on a worker thread; any number run at once. Enters every phase,
  /// from kDownload on, through `progress`.
  [[nodiscard]] virtual AttemptOutcome Attempt(const Task& task, const std::stop_token& stop,
                                               ProgressRecord& progress) = 0;
};

}  // namespace quorvel::download
