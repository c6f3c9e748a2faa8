// The console server: the guard, the routes registered from the table, static
// files, the recovery layer and start-up.
#include "console/console.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "console/assets.h"
#include "console/connection_pool.h"
#include "console/internal.h"
#include "logging/logger.h"
#include "support/config_store.h"
#include "support/text.h"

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

void Refuse(httplib::Response& res) {
  res.status = 403;
  res.set_content("403 forbidden", "text/plain; charset=utf-8");
}

/// Whether the request names our own host. Another Host means a page of some
/// other site reached us through a name that resolves to the loopback address.
bool OwnHost(int port, const httplib::Request& req) {
  const std::string host = support::AsciiLower(req.get_header_value("Host"));
  return host == "127.0.0.1:" + std::to_string(port) || host == "localhost:" + std::to_string(port);
}

/// Whether `access` admits a request that names our own host.
bool Admits(Access access, int port, const httplib::Request& req) {
  // A page or a file may be opened from anywhere (a link, the tray, a bookmark);
  // such routes are GET only, so they show but never act.
  if (access == Access::kOpen || access == Access::kPage) return true;

  // Everything else acts or reveals, so it answers only our own page scripts.
  // A foreign Origin is another site's script; a Sec-Fetch-Site other than
  // same-origin is another site, or a link opened from another program ("none").
  if (req.has_header("Origin")) {
    const std::string origin = support::AsciiLower(req.get_header_value("Origin"));
    if (origin != "http://127.0.0.1:" + std::to_string(port) &&
        origin != "http://localhost:" + std::to_string(port)) {
      return false;
    }
  }
  if (req.has_header("Sec-Fetch-Site") &&
      support::AsciiLower(req.get_header_value("Sec-Fetch-Site")) != "same-origin") {
    return false;
  }
  // An EventSource cannot add headers; the checks above keep other sites'
  // scripts out of it.
  if (access == Access::kEventStream) return true;
  // Old engines send neither header above. What they cannot do is add this
  // header to a form post, an image or a link, and another site's script could
  // only add it after a preflight that the console never answers.
  return req.get_header_value("X-Requested-With") == "XMLHttpRequest";
}

/// Whether the server routes this method at all; the others (TRACE, CONNECT)
/// never reach a route.
bool Routable(const std::string& method) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == m) return true;
  }
  return false;
}

/// The first part of the guard, before any route is looked up.
httplib::Server::HandlerResponse GuardHost(const Context& ctx, const httplib::Request& req,
                                           httplib::Response& res) {
  const int port = ctx.port.load();
  // A method no route takes would end in the server's own 400; it is judged
  // as the table's last line would judge it, so strangers still get the refusal.
  if (OwnHost(port, req) &&
      (Routable(req.method) || Admits(RouteTable().back().access, port, req))) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  Refuse(res);
  return httplib::Server::HandlerResponse::Handled;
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

}  // namespace

void HandleStatic(Context& ctx, const httplib::Request& req, httplib::Response& res) {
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
      ctx.deps.logger.Error(
          "Static file not found",
          {{"path", asset_path}, {"error", "open " + asset_path + ": file does not exist"}});
    }
    res.status = 404;
    return;
  }
  // Served straight from the built-in bytes with a known length. That keeps the
  // server from compressing the script and style libraries afresh on every page
  // load (seconds of CPU each), and it still answers byte-range requests (206).
  const std::string_view data = asset->data;
  res.set_content_provider(data.size(), std::string(ContentTypeFor(asset_path)),
                           [data](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(data.data() + offset, length);
                           });
}

void HandleNotFound(Context&, const httplib::Request&, httplib::Response& res) {
  res.status = 404;
  res.set_content(std::string(kNotFoundText), "text/plain; charset=utf-8");
}

namespace {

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
  void Register(const Route& route);
  /// The route's handler behind the rest of the guard: what its access asks.
  httplib::Server::Handler Guarded(const Route& route);

  Context ctx_;
  httplib::Server server_;
  std::atomic<bool> serving_ended_{false};
  std::jthread thread_;
};

void ConsoleImpl::Register(const Route& route) {
  const std::string pattern(route.pattern);
  httplib::Server::Handler handler = Guarded(route);
  switch (route.method) {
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

httplib::Server::Handler ConsoleImpl::Guarded(const Route& route) {
  Handler handler;
  if (const auto* fn = std::get_if<ContextHandler>(&route.handler)) {
    handler = [this, fn = *fn](const httplib::Request& req, httplib::Response& res) {
      fn(ctx_, req, res);
    };
  } else {
    handler = ctx_.deps.routes.*std::get<ModuleHandler>(route.handler);
  }
  return [this, access = route.access, handler = std::move(handler)](const httplib::Request& req,
                                                                     httplib::Response& res) {
    if (!Admits(access, ctx_.port.load(), req)) return Refuse(res);
    // The loopback port is open to every account on the machine: beyond the
    // open routes, only the one who started the program gets in.
    if (access != Access::kOpen && !ctx_.sign_in->Admits(req)) {
      return ReplySignInNeeded(res, access == Access::kPage);
    }
    // A caller may leave a module's route out (a test that needs only some of
    // them): it then fails like any handler that cannot run.
    if (!handler) throw std::runtime_error("handler not available");
    handler(req, res);
  };
}

Result<void> ConsoleImpl::Start() {
  // Replies go out as header and body writes; without this each small JSON
  // reply on a kept-alive connection waits ~40 ms for the client's delayed ACK.
  server_.set_tcp_nodelay(true);
  server_.set_default_headers(StandardHeaders());
  server_.new_task_queue = [] { return new ConnectionPool(kMaxConnectionWorkers); };
  server_.set_read_timeout(kReadTimeout);
  server_.set_keep_alive_timeout(kKeepAliveTimeout.count());
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return GuardHost(ctx_, req, res);
  });
  // Recovery layer: a failing handler answers 500 with an empty body.
  server_.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
        res.status = 500;
        res.body.clear();
        res.headers.erase("Content-Type");
        res.headers.erase("Location");
      });

  for (const Route& route : RouteTable()) Register(route);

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
