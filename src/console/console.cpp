// The console server: guard, route table, static files, recovery layer and
// start-up.
#include "console/console.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include <httplib.h>

#include "console/assets.h"
#include "console/connection_pool.h"
#include "console/internal.h"
#include "logging/logger.h"
#include "support/config_store.h"

namespace quorvel::console {
namespace {

constexpr std::string_view kNotFoundText = "404 page not found";

// Slow or idle clients must not keep the pages' own requests waiting. A
// connection gets a worker of its own (up to the cap); a request head or body
// that stalls for kReadTimeout ends its connection, and so does a connection
// left idle for kKeepAliveTimeout (also the wait for a new connection's
// first byte).
constexpr std::size_t kMaxConnectionWorkers = 128;
constexpr std::chrono::seconds kReadTimeout{3};
constexpr std::chrono::seconds kKeepAliveTimeout{2};

// Every method the server knows, for the routes that answer any method.
enum class Method { kGet, kPost, kAny };

const httplib::Headers& StandardHeaders() {
  // The pages load only our own scripts and styles. Layui builds its widgets with
  // inline styles and compiles its templates at run time, hence the two relaxations;
  // the hash admits the one inline handler its bundled jQuery sets while probing
  // for event support (the text "t", which does nothing).
  static const httplib::Headers headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "SAMEORIGIN"},
      {"Referrer-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'unsafe-eval' 'unsafe-hashes' "
       "'sha256-47mKTaMaEn1L3m5DAz9muidMqw636xxw7EFAK/YnPdg='; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data:; font-src 'self' data:; connect-src 'self'; object-src 'none'; "
       "base-uri 'self'; form-action 'self'; frame-ancestors 'self'"},
  };
  return headers;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsPage(const httplib::Request& req);

/// Pages and static files may be opened from anywhere (a link, the tray, a
/// bookmark); they show but never act.
bool IsPageOrStatic(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  const std::string& p = req.path;
  return p.starts_with("/static/") || IsPage(req) || p == kSignInPath;
}

/// What a browser shows as a page; without a session it gets the page that says
/// how to open the console.
bool IsPage(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  const std::string& p = req.path;
  return p == "/" || p == "/login" || p == "/downloads" || p == "/settings" || p == "/logs";
}

/// Open to anyone who passes the checks above: the built-in files and the
/// monitors' summary hold nothing personal, and /sign-in checks its code itself.
bool NeedsSession(const httplib::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return true;
  const std::string& p = req.path;
  return !(p.starts_with("/static/") || p == "/health" || p == kSignInPath);
}

void Refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("403 forbidden", "text/plain; charset=utf-8");
}

enum class GuardVerdict { kServe, kRefuse };

/// Whether a request may reach the route table.
GuardVerdict CheckRequest(int port, const httplib::Request& req) {
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string own_local = "localhost:" + std::to_string(port);
  // Another Host means a page of some other site reached us through a name that
  // resolves to the loopback address.
  const std::string host = Lower(req.get_header_value("Host"));
  if (host != own_host && host != own_local) return GuardVerdict::kRefuse;
  if (IsPageOrStatic(req)) return GuardVerdict::kServe;
  // For monitors (curl, a service check): it only reads counts and states, and
  // holds nothing personal, so it needs no page script.
  if ((req.method == "GET" || req.method == "HEAD") && req.path == "/health") {
    return GuardVerdict::kServe;
  }

  // Everything else acts or reveals, so it answers only our own page scripts.
  // A foreign Origin is another site's script; a Sec-Fetch-Site other than
  // same-origin is another site, or a link opened from another program ("none").
  if (req.has_header("Origin")) {
    const std::string origin = Lower(req.get_header_value("Origin"));
    if (origin != "http://" + own_host && origin != "http://" + own_local) {
      return GuardVerdict::kRefuse;
    }
  }
  if (req.has_header("Sec-Fetch-Site") &&
      Lower(req.get_header_value("Sec-Fetch-Site")) != "same-origin") {
    return GuardVerdict::kRefuse;
  }
  // The update download is followed by an EventSource, which cannot add
  // headers; the checks above keep other sites' scripts out of it.
  if (req.path == "/api/downloadUpdate") return GuardVerdict::kServe;
  // Old engines send neither header above. What they cannot do is add this
  // header to a form post, an image or a link, and another site's script could
  // only add it after a preflight that the console never answers.
  if (req.get_header_value("X-Requested-With") != "XMLHttpRequest") return GuardVerdict::kRefuse;
  return GuardVerdict::kServe;
}

/// The guard in front of every route.
httplib::Server::HandlerResponse Guard(const Context& ctx, const httplib::Request& req,
                                       httplib::Response& res) {
  if (CheckRequest(ctx.port.load(), req) != GuardVerdict::kServe) {
    Refuse(res);
    return httplib::Server::HandlerResponse::Handled;
  }
  if (NeedsSession(req) && !ctx.sign_in->Admits(req)) {
    ReplySignInNeeded(res, IsPage(req));
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

std::string_view ContentTypeFor(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".map", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

/// GET /static/*filepath over the built-in files.
void ServeStatic(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string_view p = std::string_view(req.path).substr(std::string_view("/static").size());
  // Templates are never served; the test is on the text, so /templatesX is refused too.
  if (p.starts_with("/templates")) {
    res.status = 404;
    return;
  }
  const std::string asset_path = "assets" + std::string(p);
  const assets::Asset* asset = assets::FindAsset(asset_path);
  if (asset == nullptr) {
    // A folder of the tree is never listed, and is no missing file either.
    const std::string folder = asset_path.ends_with('/') ? asset_path : asset_path + "/";
    bool is_folder = false;
    for (const assets::Asset& a : assets::AllAssets()) {
      if (a.path.starts_with(folder)) {
        is_folder = true;
        break;
      }
    }
    if (!is_folder) {
      ctx.deps.logger.Error("Static file not found",
                            {{"path", asset_path},
                             {"error", "open " + asset_path + ": file does not exist"}});
    }
    res.status = 404;
    return;
  }
  // Served straight from the built-in bytes with a known length. That keeps the
  // server from compressing the script and style libraries afresh on every page
  // load (seconds of CPU each), and it still answers byte-range requests (206).
  const std::string_view data = asset->data;
  res.set_content_provider(
      data.size(), std::string(ContentTypeFor(asset_path)),
      [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(data.data() + offset, length);
      });
}

class ConsoleImpl final : public Console {
 public:
  explicit ConsoleImpl(ConsoleDeps deps) : ctx_(std::move(deps)) {}
  ~ConsoleImpl() override { Stop(); }
  ConsoleImpl(const ConsoleImpl&) = delete;
  ConsoleImpl& operator=(const ConsoleImpl&) = delete;

  [[nodiscard]] int port() const override { return ctx_.port.load(); }
  [[nodiscard]] const std::string& launch_key() const override {
    return ctx_.sign_in->launch_key();
  }
  [[nodiscard]] Result<std::string> SignInLink(std::string_view page) override {
    return ctx_.sign_in->MintLink(page);
  }

  void Stop() override {
    if (!thread_.joinable()) return;
    ctx_.deps.stopping.request_stop();
    // stop() only reaches a server whose accept loop has begun.
    while (!server_.is_running() && !serving_ended_.load()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  Result<void> Start();

 private:
  void Route(Method method, const std::string& pattern, httplib::Server::Handler handler);
  void RouteExtra(Method method, const std::string& pattern, const Handler& handler);
  void SetupRoutes();

  Context ctx_;
  httplib::Server server_;
  std::atomic<bool> serving_ended_{false};
  std::jthread thread_;
};

void ConsoleImpl::Route(Method method, const std::string& pattern,
                        httplib::Server::Handler handler) {
  switch (method) {
    case Method::kGet:
      server_.Get(pattern, std::move(handler));
      break;
    case Method::kPost:
      server_.Post(pattern, std::move(handler));
      break;
    case Method::kAny:
      server_.Get(pattern, handler);
      server_.Post(pattern, handler);
      server_.Put(pattern, handler);
      server_.Patch(pattern, handler);
      server_.Delete(pattern, handler);
      server_.Options(pattern, std::move(handler));
      break;
  }
}

void ConsoleImpl::RouteExtra(Method method, const std::string& pattern, const Handler& handler) {
  Route(method, pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    // A caller may leave a route out (a test that needs only some of them): it
    // then fails like any handler that cannot run.
    if (!handler) throw std::runtime_error("handler not available");
    handler(req, res);
  });
}

void ConsoleImpl::SetupRoutes() {
  auto bind = [this](void (*fn)(Context&, const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) { fn(ctx_, req, res); };
  };
  const ExtraRoutes& extra = ctx_.deps.extra;
  Route(Method::kGet, "/check-login", bind(HandleCheckLogin));
  Route(Method::kGet, "/login", bind(HandleLoginPage));
  Route(Method::kGet, "/downloads", bind(HandleDownloadsPage));
  RouteExtra(Method::kGet, "/settings", extra.settings);
  RouteExtra(Method::kPost, "/save-settings", extra.save_settings);
  Route(Method::kPost, "/do-logout", bind(HandleDoLogout));
  Route(Method::kPost, "/do-login", bind(HandleDoLogin));
  RouteExtra(Method::kGet, "/logs", extra.logs);
  RouteExtra(Method::kGet, "/logs/([^/]+)", extra.logs_date);
  Route(Method::kGet, "/api/downloads", bind(HandleListDownloads));
  Route(Method::kGet, "/api/export-downloads", bind(HandleExportDownloads));
  Route(Method::kGet, "/api/retry-download", bind(HandleRetryDownload));
  Route(Method::kGet, "/api/download-del", bind(HandleDeleteDownload));
  Route(Method::kGet, "/api/open-path", bind(HandleOpenPath));
  Route(Method::kGet, "/api/intake", bind(HandleIntakeState));
  Route(Method::kPost, "/api/sync-now", bind(HandleSyncNow));
  Route(Method::kGet, "/health", bind(HandleHealth));
  Route(Method::kGet, std::string(kSignInPath), bind(HandleSignIn));
  Route(Method::kPost, std::string(kSignInLinkPath), bind(HandleSignInLink));
  RouteExtra(Method::kAny, "/api/checkUpdate", extra.check_update);
  RouteExtra(Method::kAny, "/api/closeNotice", extra.close_notice);
  RouteExtra(Method::kAny, "/api/downloadUpdate", extra.download_update);
  RouteExtra(Method::kAny, "/api/doUpdate", extra.do_update);
  RouteExtra(Method::kGet, "/api/disk", extra.disk);
}

Result<void> ConsoleImpl::Start() {
  // Replies go out as header and body writes; without this each small JSON
  // reply on a kept-alive connection waits ~40 ms for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.set_default_headers(StandardHeaders());
  server_.new_task_queue = [] { return new ConnectionPool(kMaxConnectionWorkers); };
  server_.set_read_timeout(kReadTimeout);
  server_.set_keep_alive_timeout(kKeepAliveTimeout.count());
  server_.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return Guard(ctx_, req, res); });
  // Recovery layer: a failing handler answers 500 with an empty body.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.body.clear();
        res.headers.erase("Content-Type");
        res.headers.erase("Location");
      });

  Route(Method::kGet, "/static/(.*)",
        [this](const httplib::Request& req, httplib::Response& res) { ServeStatic(ctx_, req, res); });
  SetupRoutes();
  // Whatever the table does not hold, for any method.
  Route(Method::kAny, ".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(kNotFoundText), "text/plain; charset=utf-8");
  });

  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Fail("listen tcp 127.0.0.1:0: bind: address not available");
  ctx_.port.store(port);
  std::string key = ctx_.deps.launch_key;
  if (key.empty()) {
    auto made = NewLaunchKey();
    if (!made) return Fail(Error::Wrap("生成控制台密钥失败", made.error()));
    key = std::move(*made);
  }
  auto sign_in = SignIn::Create({.launch_key = std::move(key),
                                 .port = port,
                                 .clock = ctx_.deps.clock,
                                 .code_life = std::chrono::seconds(60),
                                 .max_codes = 64});
  if (!sign_in) return Fail(Error::Wrap("生成控制台密钥失败", sign_in.error()));
  ctx_.sign_in = std::move(*sign_in);

  support::ConfigStore& config = ctx_.deps.config;
  config.Set("web_port", port);
  if (auto written = config.Write(); !written) {
    ctx_.deps.logger.Error("保存配置失败", {logging::ErrorField(written.error())});
  }
  ctx_.deps.logger.Info("Web服务器已启动", {{"port", port}});

  // The socket is already listening, so connections wait in its backlog until
  // the accept loop runs.
  thread_ = std::jthread([this] {
    if (!server_.listen_after_bind()) {
      ctx_.deps.logger.Error("Web服务器错误", {{"error", "accept: serving ended unexpectedly"}});
    }
    serving_ended_.store(true);
  });
  if (ctx_.deps.start_intake) ctx_.deps.start_intake();
  std::printf("启动web服务器完成\n");
  std::fflush(stdout);
  return {};
}

}  // namespace

std::string Console::LoginUrl() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/login";
}

Result<std::unique_ptr<Console>> StartWebServer(ConsoleDeps deps) {
  auto console = std::make_unique<ConsoleImpl>(std::move(deps));
  if (auto started = console->Start(); !started) return Fail(started.error());
  return std::unique_ptr<Console>(std::move(console));
}

}  // namespace quorvel::console
