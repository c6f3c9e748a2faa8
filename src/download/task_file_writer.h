// The one writer of tasks.json: group commit of the whole task list.
//
// A change to the list is marked (MarkChanged) and costs nothing more; a
// background thread writes the whole list as soon as something is marked, and
// every change marked while a commit runs shares the next one. A caller that
// needs its change on disk before it goes on waits for the first commit that
// began after its mark (WaitCommitted). Each commit is one complete file:
// written to tasks.json.tmp, synced, renamed over tasks.json and the folder
// synced, so a crash leaves the old or the new complete file.
//
// Commits are held back until Open() (the list is not complete before loading
// has ended); changes marked before then share the first commit after it. After
// Stop() the thread is gone and a waiting caller writes the pending commit itself.
// Thread-safe; the list itself is read through the producer the owner supplies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvel::logging {
class Logger;
}

namespace quorvel::download {

/// tasks.json names every customer: it and its folder are the owner's only.
inline constexpr unsigned kTaskFilePermissions = 0600;
inline constexpr unsigned kTaskFolderPermissions = 0700;

class TaskFileWriter {
 public:
  /// Receives the file's text in pieces, in order.
  using Sink = std::function<Result<void>(std::string_view)>;
  /// Writes the whole current list through the sink (the owner takes its lock).
  using Producer = std::function<Result<void>(const Sink&)>;

  TaskFileWriter(std::filesystem::path file, Producer producer, logging::Logger& logger);
  ~TaskFileWriter();
  TaskFileWriter(const TaskFileWriter&) = delete;
  TaskFileWriter& operator=(const TaskFileWriter&) = delete;

  /// Allows commits from now on. With `blocked`, every commit fails with that
  /// error and the file is left as it is.
  void Open(std::optional<Error> blocked = std::nullopt);
  /// Records that the list has changed (call it after the change is made);
  /// returns the change's number for WaitCommitted.
  std::uint64_t MarkChanged();
  /// Waits until a commit that began after change `change` has ended; its result.
  [[nodiscard]] Result<void> WaitCommitted(std::uint64_t change);
  /// Waits for every change marked so far (nothing when none is pending); a
  /// change whose commit failed is committed again.
  [[nodiscard]] Result<void> Flush();
  /// MarkChanged and WaitCommitted in one.
  [[nodiscard]] Result<void> Commit() { return WaitCommitted(MarkChanged()); }
  /// Writes what is pending and ends the thread. Idempotent.
  void Stop();

  [[nodiscard]] std::filesystem::path temp_path() const;

 private:
  void Run(std::stop_token stop);
  /// One commit of everything marked so far, if anything is pending.
  void CommitPending() EXCLUDES(mu_, write_mu_);
  [[nodiscard]] Result<void> WriteFile() REQUIRES(write_mu_);

  const std::filesystem::path file_;
  const Producer producer_;
  logging::Logger& logger_;

  platform::Mutex write_mu_ ACQUIRED_BEFORE(mu_);  // one commit at a time
  platform::Mutex mu_;
  platform::CondVar changed_cv_;  // for the thread: a change or Open
  platform::CondVar done_cv_;     // for waiters: a commit has ended
  /// The last change number handed out.
  std::uint64_t marked_ GUARDED_BY(mu_) = 0;
  /// Changes up to here went through a commit.
  std::uint64_t attempted_ GUARDED_BY(mu_) = 0;
  /// Changes up to here are on disk.
  std::uint64_t committed_ GUARDED_BY(mu_) = 0;
  std::optional<Error> last_error_ GUARDED_BY(mu_);  ///< of the last failed commit
  bool open_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::optional<Error> blocked_ GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace quorvel::download
