// What the console's handler files share: the dependencies and the port, the
// route table and the handler functions it names.
#pragma once

#include <httplib.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "console/console.h"
#include "console/sign_in.h"
#include "download/manager.h"
#include "download/task.h"
#include "download/task_search.h"

namespace quorvel::console {

struct Context {
  explicit Context(ConsoleDeps d) : deps(std::move(d)) {}
  ConsoleDeps deps;
  /// Set once before serving starts.
  std::atomic<int> port{0};
  /// The launch key and sign-in codes; made once the port is known, before serving.
  std::unique_ptr<SignIn> sign_in;
};

/// Which methods reach a route. kGet also answers HEAD; kAny is every method the
/// server routes (GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS).
enum class Method { kGet, kPost, kAny };

/// What the guard asks of a request before its route may run, besides naming our
/// own host (127.0.0.1:<port> or localhost:<port>), which every request must.
enum class Access {
  kOpen,         ///< nothing more: built-in files, the monitors' /health (nothing personal)
                 ///< and /sign-in (which checks its own code)
  kPage,         ///< a session; a page opens from anywhere (link, tray, bookmark), never acts
  kScript,       ///< a session, and only our own page scripts: X-Requested-With, our origin
                 ///< where one is told
  kEventStream,  ///< a session, our origin where one is told, no custom header: an
                 ///< EventSource sends none
};
// "A session" is the session cookie or the launch key (sign_in.h); without one a
// kPage route answers the page that says how to get in, the others {"error"}, 401.

/// A handler over the console's own state.
using ContextHandler = void (*)(Context&, const httplib::Request&, httplib::Response&);
/// A handler that another module made and handed over in ConsoleDeps::routes.
using ModuleHandler = Handler ModuleRoutes::*;

struct Route {
  Method method;
  /// The whole path must match; groups reach the handler as req.matches.
  std::string_view pattern;
  Access access;
  std::variant<ContextHandler, ModuleHandler> handler;
  /// For a page: its entry in the navigation every page shows. Empty: none.
  std::string_view nav_title = {};
};

/// Every route of the console, in the order they are matched (routes.cpp).
[[nodiscard]] std::span<const Route> RouteTable();

/// GET /static/*filepath over the built-in files (console.cpp).
void HandleStatic(Context& ctx, const httplib::Request& req, httplib::Response& res);
/// The answer to a path no route holds: 404 with a short text (console.cpp).
void HandleNotFound(Context& ctx, const httplib::Request& req, httplib::Response& res);

// Signing a browser in (sign_in_routes.cpp).
/// GET /sign-in?code=...&next=...: a live code sets the session cookie and
/// redirects (303) to `next` when it is a local path, else to /login.
void HandleSignIn(Context& ctx, const httplib::Request& req, httplib::Response& res);
/// POST /api/sign-in-link (launch key only): {"url": a fresh sign-in link}.
void HandleSignInLink(Context& ctx, const httplib::Request& req, httplib::Response& res);

// Login page and login endpoints (login_routes.cpp).
void HandleCheckLogin(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleLoginPage(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDoLogin(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDoLogout(Context& ctx, const httplib::Request& req, httplib::Response& res);

// Downloads page and task API (download_routes.cpp, download_export.cpp).
/// The process-wide download manager; null while start-up has not made it.
std::shared_ptr<download::Manager> GetManager(Context& ctx);
/// The reply of the task API while start-up has not made the manager yet.
void ReplyStarting(Context& ctx, httplib::Response& res);
/// Where relative save paths are shown from: the working folder, normalised,
/// as UTF-8 text ending in a separator. Empty when the folder is unknown.
std::string SavePathBase();
/// The task's save folder as listed: made absolute against `base` (from
/// SavePathBase) when it is relative, else as stored.
std::string ListedSavePath(const download::Task& task, const std::string& base);

/// Which tasks a listing or an export holds: the status and send-date filters
/// (empty: any) and the search words (every one in a searchable field).
struct TaskFilter {
  std::string status;
  std::string send_date;
  download::TaskSearch search;

  /// From the query values `status`, `send_date` and `q`.
  static TaskFilter FromRequest(const httplib::Request& req);
  /// Whether the task is in the view the status counts are taken over: the
  /// date filter and the search, whatever the status filter.
  [[nodiscard]] bool InView(const download::Task& task) const {
    return (send_date.empty() || task.OrderInfo.ReferredDate == send_date) && search.Matches(task);
  }
  [[nodiscard]] bool Keeps(const download::Task& task) const {
    return InView(task) && (status.empty() || task.Status == status);
  }
};

void HandleDownloadsPage(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleListDownloads(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleRetryDownload(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDeleteDownload(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleOpenPath(Context& ctx, const httplib::Request& req, httplib::Response& res);
/// GET /api/export-downloads: the listing as a CSV file named 下载任务-<date>.csv
/// (download_export.cpp), with the listing's query values and `sort`, `order`
/// ("asc" or "desc") and `columns` (the page's column keys, comma-separated).
void HandleExportDownloads(Context& ctx, const httplib::Request& req, httplib::Response& res);
/// The text of that file, in pieces to be sent one after the other.
[[nodiscard]] std::vector<std::string> ExportDownloadsCsv(const download::Manager& manager,
                                                          const httplib::Request& req);
/// The folder that /api/open-path hands to the system's folder opener for the
/// posted `text`: refused before any file-system call when it names a network
/// path (also once made absolute), else absolute and an existing folder. The
/// error is the reply's text; a failed conversion is also logged.
[[nodiscard]] std::expected<std::filesystem::path, std::string> OpenPathTarget(
    Context& ctx, const std::string& text);

// The intake's state and the sync button (intake_routes.cpp).
void HandleIntakeState(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleSyncNow(Context& ctx, const httplib::Request& req, httplib::Response& res);

// GET /health, for monitors (health_route.cpp).
void HandleHealth(Context& ctx, const httplib::Request& req, httplib::Response& res);

/// Renders a page or, when rendering fails, throws so that the request ends with
/// status 500 (a broken template is a broken build).
void ReplyPage(httplib::Response& res, std::string_view page, const nlohmann::json& data);
/// 302 to `location`.
void Redirect(httplib::Response& res, const std::string& location);

}  // namespace quorvel::console
