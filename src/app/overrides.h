// Environment overrides read at start-up for tests and the demo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "intake/intake.h"

namespace quorvel::app {

/// The intake's periods under QUORVEL_INTAKE_PERIOD = `seconds` (a whole number
/// from 1 to 86400): a cycle every that many seconds, and the start-up ticks and
/// the pause after a failure no longer than that. Empty: the usual periods.
/// Anything else: nullopt, so the caller can report it and keep the usual ones.
[[nodiscard]] std::optional<intake::IntakeOptions> IntakeOptionsFor(std::string_view seconds);

/// The space downloads leave free under QUORVEL_DISK_RESERVE = `bytes` (a whole
/// number), so tests and demos can make any volume count as full or roomy.
/// Empty or anything else: the usual reserve.
[[nodiscard]] std::uint64_t DiskReserveFor(std::string_view bytes);

}  // namespace quorvel::app
