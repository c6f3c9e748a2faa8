#include "download/progress.h"

#include <algorithm>

namespace quorvel::download {

std::string_view PhaseText(Phase phase) {
  switch (phase) {
    case Phase::kDownload:
      return "下载";
    case Phase::kVerify:
      return "校验";
    case Phase::kUnpack:
      return "解压";
  }
  return "下载";
}

ProgressRecord::ProgressRecord(SteadyClock::time_point start) : start_(start) {
  for (auto& index : slice_index_) index.store(-1, std::memory_order_relaxed);
}

std::int64_t ProgressRecord::SliceOf(SteadyClock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()) / kSlice;
}

void ProgressRecord::Begin(std::int64_t received, std::int64_t total) {
  received_.store(received, std::memory_order_relaxed);
  total_.store(std::max<std::int64_t>(total, 0), std::memory_order_relaxed);
}

void ProgressRecord::Add(std::int64_t bytes, SteadyClock::time_point now) {
  // One writer: plain loads and stores are enough, and cheaper than
  // read-modify-write operations on every piece of data.
  received_.store(received_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  const std::int64_t slice = SliceOf(now);
  const auto at = static_cast<std::size_t>(slice % kSlices);
  if (slice_index_[at].load(std::memory_order_relaxed) != slice) {
    // Cleared before it is claimed: a reader that sees the new index never
    // adds the bytes of the slice it held before.
    slice_bytes_[at].store(0, std::memory_order_relaxed);
    slice_index_[at].store(slice, std::memory_order_release);
  }
  slice_bytes_[at].store(slice_bytes_[at].load(std::memory_order_relaxed) + bytes,
                         std::memory_order_relaxed);
}

void ProgressRecord::SetPhase(Phase phase) { phase_.store(phase, std::memory_order_relaxed); }

Progress ProgressRecord::Snapshot(SteadyClock::time_point now) const {
  Progress p;
  p.received = received_.load(std::memory_order_relaxed);
  p.total = total_.load(std::memory_order_relaxed);
  p.phase = phase_.load(std::memory_order_relaxed);

  const std::int64_t last = SliceOf(now);
  const std::int64_t first = last - kSpeedWindow / kSlice;
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < slice_index_.size(); ++i) {
    const std::int64_t index = slice_index_[i].load(std::memory_order_acquire);
    if (index >= first && index <= last) bytes += slice_bytes_[i].load(std::memory_order_relaxed);
  }
  const SteadyClock::time_point window_start =
      std::max(start_, SteadyClock::time_point(first * kSlice));
  // At least a second, so that the first pieces of a transfer do not show as
  // an absurd rate.
  const auto elapsed = std::max<SteadyClock::duration>(now - window_start, std::chrono::seconds(1));
  p.bytes_per_second = static_cast<std::int64_t>(static_cast<double>(bytes) /
                                                 std::chrono::duration<double>(elapsed).count());
  return p;
}

}  // namespace quorvel::download
