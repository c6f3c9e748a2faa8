// The console endpoints of the updater: /api/checkUpdate, /api/closeNotice,
// /api/downloadUpdate (a server-sent event stream) and /api/doUpdate. All four
// answer any HTTP method.
//
// Handlers run on the console's request threads, several at once. They take the
// process-wide updater through `updater` at each request (it is null until
// start-up has made it: /api/checkUpdate and /api/doUpdate then answer 500 with
// an empty body, the event stream ends without events). After a successful
// hand-off a thread owned by the handlers' shared state waits one second and
// calls `exit_process` (`restart_to_install` under a service manager).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "update/update.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::logging {
class Logger;
}

namespace quorvel::update {

struct UpdateRouteDeps {
  /// The process-wide updater; may return null.
  std::function<std::shared_ptr<Kavupdate>()> updater;
  /// The root path (runtime/tmp/update_notice_time lies below it).
  std::filesystem::path root;
  logging::Logger& logger;
  /// Ends the process (status 0) one second after the external updater started.
  std::function<void()> exit_process;
  /// The clock of the notice time; tests pass their own.
  std::function<Clock::time_point()> now = Clock::now;
  /// Requested when the console shuts down: a running update download ends, so
  /// its request thread can be joined.
  std::stop_token stop = {};
  /// Run by systemd: /api/doUpdate keeps the package for the next start
  /// (KeepPendingInstall) instead of starting the external updater, and one
  /// second later calls `restart_to_install`, which ends the process with
  /// kRestartToInstallStatus.
  bool under_service_manager = false;
  std::function<void()> restart_to_install = {};
};

using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct UpdateHandlers {
  RouteHandler check_update;     ///< /api/checkUpdate
  RouteHandler close_notice;     ///< /api/closeNotice
  RouteHandler download_update;  ///< /api/downloadUpdate
  RouteHandler do_update;        ///< /api/doUpdate
};

/// The four handlers, sharing one state (the hand-off exit thread lives there and
/// is joined when the last handler copy goes away).
[[nodiscard]] UpdateHandlers MakeUpdateHandlers(UpdateRouteDeps deps);

/// Registers the four routes for every method on `server`.
void RegisterUpdateRoutes(httplib::Server& server, UpdateRouteDeps deps);

/// The notice time stored in root/runtime/tmp/update_notice_time (seconds since
/// 1970), 0 when the file is absent or does not hold a whole number.
[[nodiscard]] std::int64_t ReadNoticeTime(const std::filesystem::path& root);

}  // namespace quorvel::update
