// What the console's handler files share: the dependencies and the port, and
// the handler functions that the route table registers.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include <httplib.h>

#include "console/console.h"

namespace quorvel::console {

struct Context {
  explicit Context(ConsoleDeps d) : deps(std::move(d)) {}
  ConsoleDeps deps;
  /// Set once before serving starts.
  std::atomic<int> port{0};
};

// Login page and login endpoints (login_routes.cpp).
void HandleCheckLogin(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleLoginPage(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDoLogin(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDoLogout(Context& ctx, const httplib::Request& req, httplib::Response& res);

// Downloads page and task API (download_routes.cpp).
void HandleDownloadsPage(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleListDownloads(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleRetryDownload(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleDeleteDownload(Context& ctx, const httplib::Request& req, httplib::Response& res);
void HandleOpenPath(Context& ctx, const httplib::Request& req, httplib::Response& res);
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
