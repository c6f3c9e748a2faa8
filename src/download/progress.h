// Live progress of a task while a worker holds it: bytes received, the
// package's length when known, the recent speed and the step the worker is at.
//
// The worker that owns a ProgressRecord is its only writer and updates it from
// the transfer's data callback, so every member is an atomic and no lock is
// taken per piece of data; any number of readers (the task listing) may take a
// Snapshot at any time. Nothing of it is saved: it lives only while the task
// is "下载中".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvel::download {

/// The step a downloading task is at.
enum class Phase : std::uint8_t {
  kDownload,  ///< receiving the package
  kVerify,    ///< syncing, length and archive checks, the space check before unpacking
  kUnpack,    ///< unpacking into the customer folder
};

/// "下载", "校验" or "解压".
[[nodiscard]] std::string_view PhaseText(Phase phase);

/// What the listing shows of a downloading task.
struct Progress {
  std::int64_t received = 0;
  /// The package's whole length; 0 while it is unknown (no declared length).
  std::int64_t total = 0;
  /// Bytes received per second over the last few seconds.
  std::int64_t bytes_per_second = 0;
  Phase phase = Phase::kDownload;

  bool operator==(const Progress&) const = default;
};

class ProgressRecord {
 public:
  using SteadyClock = std::chrono::steady_clock;

  /// How far back the speed looks.
  static constexpr std::chrono::milliseconds kSpeedWindow{3000};

  explicit ProgressRecord(SteadyClock::time_point start = SteadyClock::now());
  ProgressRecord(const ProgressRecord&) = delete;
  ProgressRecord& operator=(const ProgressRecord&) = delete;

  /// Where the transfer begins: bytes already there (a resumed part) and the
  /// whole length (0: unknown). Neither counts towards the speed.
  void Begin(std::int64_t received, std::int64_t total);
  /// `bytes` more have arrived at `now`. Writer only.
  void Add(std::int64_t bytes, SteadyClock::time_point now = SteadyClock::now());
  void SetPhase(Phase phase);

  [[nodiscard]] Progress Snapshot(SteadyClock::time_point now = SteadyClock::now()) const;

 private:
  /// Arrivals are summed per slice of time in a ring of slices that each
  /// remember which slice of the clock they hold, so stale slices drop out of
  /// the speed by themselves once the data stops.
  static constexpr std::chrono::milliseconds kSlice{250};
  static constexpr std::int64_t kSlices = 16;  // more than the window needs
  static std::int64_t SliceOf(SteadyClock::time_point t);

  const SteadyClock::time_point start_;
  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<Phase> phase_{Phase::kDownload};
  std::array<std::atomic<std::int64_t>, kSlices> slice_bytes_{};
  std::array<std::atomic<std::int64_t>, kSlices> slice_index_{};
};

}  // namespace quorvel::download
