// The middle value the benchmarks report of repeated measurements.
#pragma once

#include <algorithm>
#include <vector>

namespace quorvel::bench {

/// The upper median (the middle value of an odd count); 0 for no values.
[[nodiscard]] inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace quorvel::bench
