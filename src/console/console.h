// The web console: a loopback HTTP server with the console pages, their static
// files and the JSON endpoints behind them.
//
// StartWebServer binds 127.0.0.1 on a port the OS picks, stores the port in
// `web_port` (and writes config.json), starts the serving thread and then calls
// the intake starter. Every request runs on a pool thread of the server, so
// handlers may run at once; they share only what the dependencies guard
// themselves (config store, factory address, token store, manager).
//
// One route table (routes.cpp) says what each route is, and the guard in front
// of every route reads it. Any Host other than 127.0.0.1:<port> /
// localhost:<port> gets 403. Pages, static files and GET /health (for monitors
// outside the browser; it holds no personal data) need nothing more; every other
// route answers only the console's own page scripts: it needs
// `X-Requested-With: XMLHttpRequest`, a same-origin `Sec-Fetch-Site` when one is
// sent and our own `Origin` when one is sent (the update progress stream, read by
// an EventSource, is spared the first rule). Besides, every route but the open
// ones (/static/..., /health, /sign-in) needs the launch key or the session
// cookie that a one-time sign-in link sets (sign_in.h): the loopback port is
// open to every account on the machine, not only to the one that runs the
// program. Without either, pages answer a short page saying how to open the
// console, everything else {"error": ...}, both with status 401. Each
// connection has a worker of its own, so slow or idle clients cannot keep the
// pages waiting. A handler that throws is answered with status 500 and an empty
// body; the server goes on. The Console object owns the serving thread:
// destroying it (or Stop) ends serving and joins.
//
// Where a handler comes from: one that needs something ConsoleDeps does not
// carry (the settings probe, the log folder, the updater, the disk) is made by a
// `Make...Routes(deps)` in its own file, and the program hands it over in
// ConsoleDeps::routes; every other handler takes the console's own `Context`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "support/clock.h"
#include "support/guarded.h"
#include "support/version.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::support {
class ConfigStore;
}
namespace quorvel::logging {
class Logger;
}
namespace quorvel::factory {
class Client;
}
namespace quorvel::intake {
class TokenStore;
class Intake;
}  // namespace quorvel::intake
namespace quorvel::download {
class Manager;
}

namespace quorvel::console {

/// The program version shown by every page.
inline constexpr std::string_view kVersion = support::kProgramVersion;

/// A route handler made outside the console, over state the console does not own.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

/// The handlers made outside the console, each for the route named beside it. An
/// absent handler fails the request the way a handler that throws does (status
/// 500, empty body).
struct ModuleRoutes {
  Handler settings;         ///< GET /settings
  Handler save_settings;    ///< POST /save-settings
  Handler logs;             ///< GET /logs
  Handler logs_date;        ///< GET /logs/:date (the date is req.matches[1])
  Handler check_update;     ///< any method /api/checkUpdate
  Handler close_notice;     ///< any method /api/closeNotice
  Handler download_update;  ///< any method /api/downloadUpdate
  Handler do_update;        ///< any method /api/doUpdate
  Handler disk;             ///< GET /api/disk
};

struct ConsoleDeps {
  support::ConfigStore& config;
  /// The in-memory copy of factory_url; empty: pages redirect to /settings.
  support::Guarded<std::string>& factory_url;
  factory::Client& client;
  intake::TokenStore& tokens;
  logging::Logger& logger;
  /// The process-wide download manager; null until start-up has made it.
  std::function<std::shared_ptr<download::Manager>()> manager;
  /// Sets the tray status item's title; empty until the tray is ready.
  std::function<void(std::string)> set_tray_title;
  /// Starts the order intake; called once serving has begun. May be empty.
  std::function<void()> start_intake;
  ModuleRoutes routes;
  /// The order intake behind /api/intake and /api/sync-now; a login asks it for
  /// a cycle at once. Null: those endpoints answer that the system is starting.
  intake::Intake* intake = nullptr;
  /// Whether the download volume has reached the space downloads leave free
  /// (GET /health then says "degraded"). Empty: never.
  std::function<bool()> disk_low = {};
  /// Whether the order intake and the downloads make progress (GET /health says
  /// "error" when not). Empty: they are taken to.
  std::function<bool()> making_progress = {};
  /// Requested by Stop before serving ends; handlers that run long (the update
  /// download's event stream) watch its token, so Stop does not wait for them.
  std::stop_source stopping = {};
  /// The launch key (written to runtime/tmp/console-key by the caller before the
  /// console starts). Empty: the console makes one of its own (launch_key()).
  std::string launch_key = {};
  /// Measures the sign-in codes' minute; empty: the system clock.
  std::shared_ptr<support::TimeSource> clock = {};
};

class Console {
 public:
  virtual ~Console() = default;
  /// The port the listener got (also stored as web_port).
  [[nodiscard]] virtual int port() const = 0;
  /// "http://127.0.0.1:<port>/login", the page start-up opens in the browser.
  [[nodiscard]] std::string LoginUrl() const;
  /// Ends serving and joins the serving thread. Idempotent.
  virtual void Stop() = 0;
  /// The key that `Authorization: Bearer <key>` must carry.
  [[nodiscard]] virtual const std::string& launch_key() const = 0;
  /// A fresh one-time link that signs a browser in and lands on `page` (a local
  /// path such as "/downloads"; anything else lands on /login). For the links
  /// the program itself opens (tray menu, notices, start-up).
  [[nodiscard]] virtual Result<std::string> SignInLink(std::string_view page) = 0;
};

/// Builds the server, binds 127.0.0.1:0, stores and writes web_port (a failed
/// write is logged as "保存配置失败" and start-up goes on), logs "Web服务器已启动"
/// with `port`, starts serving, calls deps.start_intake, prints
/// "启动web服务器完成" and returns. Fails (and starts nothing) when the port cannot
/// be bound: the caller logs "无法监听端口" at fatal level with the error and ends
/// the process with status 1.
[[nodiscard]] Result<std::unique_ptr<Console>> StartWebServer(ConsoleDeps deps);

/// Renders a page template ("login", "downloads", "settings", "logs") through
/// the shared layout. `data` is a JSON object of the page's own keys; LayoutName
/// and Version must be in it. Values are HTML-escaped where the template shows
/// them. For handlers of other modules (ModuleRoutes).
[[nodiscard]] Result<std::string> RenderPage(std::string_view page, const nlohmann::json& data);

/// Reply helpers with the console's content types.
void ReplyHtml(httplib::Response& res, std::string body);
void ReplyJson(httplib::Response& res, const nlohmann::ordered_json& body);

}  // namespace quorvel::console
