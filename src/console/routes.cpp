// The console's route table: every path it answers, who may ask, and which
// pages the navigation lists. A new page is one line here plus its template.
#include <algorithm>
#include <iterator>

#include "console/internal.h"

namespace quorvel::console {
namespace {

constexpr Route kRoutes[] = {
    {Method::kGet, "/static/(.*)", Access::kOpen, HandleStatic},
    {Method::kGet, "/check-login", Access::kScript, HandleCheckLogin},
    {Method::kGet, "/login", Access::kPage, HandleLoginPage, "账号信息"},
    {Method::kGet, "/downloads", Access::kPage, HandleDownloadsPage, "下载管理"},
    {Method::kGet, "/settings", Access::kPage, &ModuleRoutes::settings, "系统设置"},
    {Method::kPost, "/save-settings", Access::kScript, &ModuleRoutes::save_settings},
    {Method::kPost, "/do-logout", Access::kScript, HandleDoLogout},
    {Method::kPost, "/do-login", Access::kScript, HandleDoLogin},
    {Method::kGet, "/logs", Access::kPage, &ModuleRoutes::logs, "系统日志"},
    // The logs page's script reads each day through this one.
    {Method::kGet, "/logs/([^/]+)", Access::kScript, &ModuleRoutes::logs_date},
    {Method::kGet, "/api/downloads", Access::kScript, HandleListDownloads},
    {Method::kGet, "/api/export-downloads", Access::kScript, HandleExportDownloads},
    {Method::kGet, "/api/retry-download", Access::kScript, HandleRetryDownload},
    {Method::kGet, "/api/download-del", Access::kScript, HandleDeleteDownload},
    {Method::kGet, "/api/open-path", Access::kScript, HandleOpenPath},
    {Method::kGet, "/api/intake", Access::kScript, HandleIntakeState},
    {Method::kPost, "/api/sync-now", Access::kScript, HandleSyncNow},
    {Method::kGet, "/health", Access::kOpen, HandleHealth},
    // Trades a one-time code for the session cookie; the code is its own check.
    {Method::kGet, kSignInPath, Access::kOpen, HandleSignIn},
    // For the launch key only (the handler checks): a second copy, console-url.
    {Method::kPost, kSignInLinkPath, Access::kScript, HandleSignInLink},
    {Method::kAny, "/api/checkUpdate", Access::kScript, &ModuleRoutes::check_update},
    {Method::kAny, "/api/closeNotice", Access::kScript, &ModuleRoutes::close_notice},
    {Method::kAny, "/api/downloadUpdate", Access::kEventStream, &ModuleRoutes::download_update},
    {Method::kAny, "/api/doUpdate", Access::kScript, &ModuleRoutes::do_update},
    {Method::kGet, "/api/disk", Access::kScript, &ModuleRoutes::disk},
    // No page lives at the bare address, but a link to it gets the plain 404
    // rather than the refusal a stranger's request gets.
    {Method::kGet, "/", Access::kPage, HandleNotFound},
    // Whatever the lines above do not hold, for any method: 404 to our own
    // scripts, and the refusal to everyone else.
    {Method::kAny, ".*", Access::kScript, HandleNotFound},
};

// What opens without a page script only shows: it must not be reachable by a
// form post or any method that acts.
static_assert(std::ranges::all_of(kRoutes, [](const Route& r) {
  return r.access == Access::kScript || r.access == Access::kEventStream ||
         r.method == Method::kGet;
}));
// The navigation links a page by its path, which must be a plain one ("/name").
static_assert(std::ranges::all_of(kRoutes, [](const Route& r) {
  return r.nav_title.empty() ||
         (r.access == Access::kPage && r.pattern.size() > 1 && r.pattern.starts_with('/') &&
          std::ranges::all_of(r.pattern.substr(1), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
          }));
}));
// The guard answers methods the server cannot route as this last line does.
static_assert(std::data(kRoutes)[std::size(kRoutes) - 1].pattern == ".*");

}  // namespace

std::span<const Route> RouteTable() { return kRoutes; }

}  // namespace quorvel::console
