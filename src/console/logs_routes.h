// The log viewer: GET /logs (the page, today's log) and GET /logs/:date (another
// day's log as JSON). Both read root/runtime/logs afresh on every request and
// show a large file by its last lines only; neither holds any state, so they may
// run on any number of request threads at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "console/console.h"

namespace quorvel::console {

/// Lines shown of a large log file.
inline constexpr int kLogLineLimit = 200;

struct LogsDeps {
  /// The root path; the log folder is root/runtime/logs.
  std::filesystem::path root;
  /// The in-memory copy of factory_url; while empty, GET /logs redirects to /settings.
  support::Guarded<std::string>& factory_url;
  logging::Logger& logger;
  /// Picks today's file. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  /// Whether the page shows the banner asking for a new login. Empty: never.
  std::function<bool()> login_lost = {};
};

struct LogsRoutes {
  Handler logs;       ///< GET /logs
  Handler logs_date;  ///< GET /logs/:date (the date is req.matches[1])
};

/// The deps' references must outlive the handlers.
[[nodiscard]] LogsRoutes MakeLogsRoutes(LogsDeps deps);

}  // namespace quorvel::console
