// Deterministic content of the simulator: order lines per date and the files and
// archives of packages. Pure functions of their inputs, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "factory_sim.h"
#include "platform/error.h"

namespace quorvel::factorysim::detail {

/// 64-bit FNV-1a, chained through `h` so several parts can be hashed in turn.
std::uint64_t Hash(std::string_view text, std::uint64_t h = 0xcbf29ce484222325ULL);

struct OrderShape {
  std::uint64_t seed = 1;
  int orders_per_day = 5;
  int min_lines_per_order = 1;
  int max_lines_per_order = 4;
};

/// The generated order lines of `date`, sorted by order and file sequence number.
std::vector<OrderLine> GenerateOrders(const OrderShape& shape, std::chrono::year_month_day date);

/// The fixed pickup points every line refers to.
const std::vector<PickupPoint>& StandardPickupPoints();

struct PackageShape {
  std::uint64_t seed = 1;
  int files = 4;
  std::size_t bytes_per_file = 64 * 1024;
};

std::vector<PackageFile> GeneratePackageFiles(const PackageShape& shape,
                                              std::string_view package_name);

/// Writes a ZIP archive of `files` to `target` (through a temporary file and a
/// rename); `hostile` adds entries that try to leave the destination folder.
[[nodiscard]] Result<void> WriteZip(const std::filesystem::path& target,
                                    const std::vector<PackageFile>& files, bool hostile);

}  // namespace quorvel::factorysim::detail
