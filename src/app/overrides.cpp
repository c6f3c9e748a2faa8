/*
 * Turns two override strings into settings, accepting a number only when from_chars consumed the
 * whole text.
 */
#include "app/overrides.h"

#include <algorithm>
#include <charconv>

#include "support/disk_space.h"

namespace quorvel::app {

std::optional<intake::IntakeOptions> IntakeOptionsFor(std::string_view seconds) {
  intake::IntakeOptions options;
  if (seconds.empty()) return options;
  long long value = 0;
  const auto* end = seconds.data() + seconds.size();
  const auto [ptr, ec] = std::from_chars(seconds.data(), end, value);
  // The ptr check refuses trailing text: "60s" would otherwise parse as 60.
  if (ec != std::errc() || ptr != end || value < 1 || value > 86400) return std::nullopt;
  const std::chrono::milliseconds period = std::chrono::seconds(value);
  options.cycle_period = period;
  // An override can only shorten these two: "2" caps each at 2000 ms and leaves a smaller value
  // alone.
  options.startup_period = std::min(options.startup_period, period);
  options.failure_pause = std::min(options.failure_pause, period);
  return options;
}

std::uint64_t DiskReserveFor(std::string_view bytes) {
  std::uint64_t value = 0;
  const auto* end = bytes.data() + bytes.size();
  const auto [ptr, ec] = std::from_chars(bytes.data(), end, value);
  // "0" is accepted and returns 0; "-1" does not parse as unsigned and gives the usual reserve.
  if (bytes.empty() || ec != std::errc() || ptr != end) return support::kDiskReserve;
  return value;
}

}  // namespace quorvel::app
