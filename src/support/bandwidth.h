// A bandwidth budget that several transfers share: whatever they receive
// together stays under one limit (bytes per second), not each of them on its own.
//
// A token bucket kept as a byte balance: time adds `limit` bytes a second, up to
// a tenth of a second's worth held in reserve; every piece a transfer receives
// is taken from it. A taker that drives the balance below zero waits until time
// has paid the debt back, so the longer-term rate is the limit whatever the
// piece sizes. Any thread may take and change the limit at any time; a change
// also reaches takers already waiting, and a stop request ends a wait at once.
// The clock is injected, so the arithmetic is tested without waiting.
//
// DownloadBandwidth() is the process's one budget for package and update
// downloads; HttpClient takes every body byte from it unless its options name
// another budget or none.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "platform/mutex.h"

namespace quorvel::support {

/// Bytes in the "KB" of the KB/s limit the user enters.
inline constexpr std::int64_t kBytesPerKB = 1024;

class Bandwidth {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;

  /// No limit until SetLimit. Empty `now`: the steady clock.
  explicit Bandwidth(Now now = {});
  Bandwidth(const Bandwidth&) = delete;
  Bandwidth& operator=(const Bandwidth&) = delete;

  /// Bytes per second for all takers together; 0 or less = no limit.
  void SetLimit(std::int64_t bytes_per_second);
  [[nodiscard]] std::int64_t limit() const { return limit_.load(std::memory_order_relaxed); }

  /// Books `bytes` just received and returns how long the taker should wait
  /// before it receives more: zero while the budget is in credit.
  [[nodiscard]] std::chrono::nanoseconds Book(std::int64_t bytes);
  /// Books `bytes`, then waits until the budget is out of debt (at once when
  /// there is no limit). False when `stop` was requested first.
  [[nodiscard]] bool Take(std::int64_t bytes, std::stop_token stop);

  /// The largest piece a transfer should receive at once under the current
  /// limit, so that no taker waits long for one big piece: about a twentieth
  /// of a second's worth, from 1 KiB to 16 KiB.
  [[nodiscard]] std::size_t PieceSize() const;

 private:
  void RefillLocked(TimePoint now) REQUIRES(mu_);
  [[nodiscard]] std::chrono::nanoseconds DebtLocked() const REQUIRES(mu_);

  const Now now_;
  std::atomic<std::int64_t> limit_{0};  // written under mu_
  mutable platform::Mutex mu_;
  platform::CondVar changed_;
  double balance_ GUARDED_BY(mu_) = 0;  // bytes, below zero = debt
  TimePoint last_ GUARDED_BY(mu_){};
  std::uint64_t version_ GUARDED_BY(mu_) = 0;  // bumped by SetLimit
};

/// The budget every package and update download takes its bytes from. It lives
/// for the whole process.
[[nodiscard]] Bandwidth& DownloadBandwidth();

/// Applies the `download_speed_limit` setting (KB/s, 0 or less = none) to
/// DownloadBandwidth().
void SetDownloadSpeedLimit(std::int64_t kilobytes_per_second);

}  // namespace quorvel::support
