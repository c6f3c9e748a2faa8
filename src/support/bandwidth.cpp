#include "support/bandwidth.h"

#include <algorithm>
#include <limits>

#include "platform/mutex.h"

namespace quorvel::support {

namespace {

/// Credit an idle budget may hold: this share of a second's worth.
constexpr double kReserveSeconds = 0.1;

}  // namespace

Bandwidth::Bandwidth(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

void Bandwidth::RefillLocked(TimePoint now) {
  const std::int64_t rate = limit_.load(std::memory_order_relaxed);
  if (now > last_) {
    const double seconds = std::chrono::duration<double>(now - last_).count();
    balance_ = std::min(balance_ + seconds * static_cast<double>(rate),
                        kReserveSeconds * static_cast<double>(rate));
    last_ = now;
  }
}

std::chrono::nanoseconds Bandwidth::DebtLocked() const {
  const std::int64_t rate = limit_.load(std::memory_order_relaxed);
  if (rate <= 0 || balance_ >= 0) return std::chrono::nanoseconds(0);
  const double seconds = -balance_ / static_cast<double>(rate);
  // A debt of decades only comes from absurd inputs. The cap keeps the wait in
  // nanoseconds well inside int64 (2^63 ns is 292 years), and leaves room for
  // the waiting code to add it to the clock's present.
  constexpr double kMaxDebtSeconds = 1e9;
  return std::chrono::nanoseconds(
      static_cast<std::int64_t>(std::min(seconds, kMaxDebtSeconds) * 1e9));
}

void Bandwidth::SetLimit(std::int64_t bytes_per_second) {
  bytes_per_second = std::max<std::int64_t>(bytes_per_second, 0);
  {
    platform::MutexLock lock(mu_);
    const TimePoint now = now_();
    if (limit_.load(std::memory_order_relaxed) > 0) {
      RefillLocked(now);  // what the old limit earned up to now
    } else {
      balance_ = 0;  // nothing was counted while unlimited
    }
    last_ = now;
    limit_.store(bytes_per_second, std::memory_order_relaxed);
    if (bytes_per_second == 0) {
      balance_ = 0;
    } else {
      balance_ = std::min(balance_, kReserveSeconds * static_cast<double>(bytes_per_second));
    }
    ++version_;
  }
  changed_.NotifyAll();
}

std::chrono::nanoseconds Bandwidth::Book(std::int64_t bytes) {
  if (limit() <= 0) return std::chrono::nanoseconds(0);
  platform::MutexLock lock(mu_);
  if (limit_.load(std::memory_order_relaxed) <= 0) return std::chrono::nanoseconds(0);
  RefillLocked(now_());
  balance_ -= static_cast<double>(std::max<std::int64_t>(bytes, 0));
  return DebtLocked();
}

bool Bandwidth::Take(std::int64_t bytes, std::stop_token stop) {
  if (limit() <= 0) return !stop.stop_requested();
  platform::MutexLock lock(mu_);
  if (limit_.load(std::memory_order_relaxed) > 0) {
    RefillLocked(now_());
    balance_ -= static_cast<double>(std::max<std::int64_t>(bytes, 0));
  }
  while (true) {
    if (stop.stop_requested()) return false;
    RefillLocked(now_());
    const auto wait = DebtLocked();
    if (wait.count() == 0) return true;
    const std::uint64_t seen = version_;
    // Wakes early when the limit changes, so a raised (or lifted) limit helps
    // takers that are already waiting.
    changed_.WaitFor(lock, stop, wait, [&]() REQUIRES(mu_) { return version_ != seen; });
  }
}

std::size_t Bandwidth::PieceSize() const {
  constexpr std::int64_t kMin = 1024;
  constexpr std::int64_t kMax = 16 * 1024;
  const std::int64_t rate = limit();
  if (rate <= 0) return kMax;
  return static_cast<std::size_t>(std::clamp<std::int64_t>(rate / 20, kMin, kMax));
}

Bandwidth& DownloadBandwidth() {
  // Never destroyed: transfers on other threads may still take from it while
  // the process ends.
  static Bandwidth* const budget = new Bandwidth();
  return *budget;
}

void SetDownloadSpeedLimit(std::int64_t kilobytes_per_second) {
  constexpr std::int64_t kMaxKB = std::numeric_limits<std::int64_t>::max() / kBytesPerKB;
  DownloadBandwidth().SetLimit(std::clamp<std::int64_t>(kilobytes_per_second, 0, kMaxKB) *
                               kBytesPerKB);
}

}  // namespace quorvel::support
