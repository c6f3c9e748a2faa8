// The simulator's server: start and stop, the request record, and the dispatch
// of each request to its route family (see server_impl.h).
#include "factory_sim.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>

#include "server_impl.h"

namespace quorvel::factorysim {

namespace {

// Lengths that differ compare unequal. The casts matter because std::tolower is undefined for a
// negative char, which a header byte above 0x7F can be.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// "//client///user/login" becomes "/client/user/login". A trailing slash is kept, so
// "/client/user/login/" still matches no route.
std::string CollapseSlashes(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

json Reply(int code, std::string_view msg) {
  json j;
  j["code"] = code;
  j["msg"] = msg;
  return j;
}

// An absent header gives nullopt, while one sent without a value gives an empty string.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

// Splits the target at the first '?', so "/a?b=1?c" gives path "/a" and query "b=1?c". The number
// is assigned and the entry appended under one lock, which keeps `requests` in ascending sequence
// order; Recorded() relies on that.
std::uint64_t Server::Impl::Record(const detail::HttpRequest& req) {
  RecordedRequest r;
  r.method = req.method;
  const auto q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  r.headers = req.headers;
  r.body = req.body;
  platform::MutexLock lock(mu);
  r.sequence = ++next_sequence;
  if (!options.request_log.empty()) {
    const nlohmann::json line{
        {"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}};
    // The temporary stream closes at the end of the statement, so another process can read the
    // line at once. The replace handler keeps a body that is not valid UTF-8 from making dump()
    // throw.
    std::ofstream(options.request_log, std::ios::app)
        << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  requests.push_back(std::move(r));
  return next_sequence;
}

// The caller must hold mu and drop the pointer before releasing it, since a later push_back or
// clear invalidates it. Searches from the newest entry and gives up at the first smaller number;
// null means the entry was cleared meanwhile.
RecordedRequest* Server::Impl::Recorded(std::uint64_t sequence) {
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    if (it->sequence == sequence) return &*it;
    if (it->sequence < sequence) break;
  }
  return nullptr;
}

void Server::Impl::CountSent(std::uint64_t sequence, std::uint64_t bytes) {
  platform::MutexLock lock(mu);
  if (RecordedRequest* r = Recorded(sequence)) r->body_bytes_sent += bytes;
}

// Records before dispatching, so a request still waiting for its reply is already visible with
// status 0. mu is not held across Dispatch(), which locks it itself and may pause for long.
void Server::Impl::Handle(const detail::HttpRequest& req, detail::HttpResponse& res) {
  const std::uint64_t sequence = Record(req);
  Dispatch(req, res, sequence);
  platform::MutexLock lock(mu);
  if (RecordedRequest* r = Recorded(sequence)) {
    r->status = res.status;
    // A streamed body counts itself as it goes out.
    if (!res.stream && req.method != "HEAD") r->body_bytes_sent = res.body.size();
  }
}

void Server::Impl::Dispatch(const detail::HttpRequest& req, detail::HttpResponse& res,
                            std::uint64_t sequence) {
  // Routing uses the collapsed path, while the record keeps the path as received.
  const std::string path = CollapseSlashes(req.target.substr(0, req.target.find('?')));
  {
    platform::MutexLock lock(mu);
    if (auto it = raw_replies.find(path); it != raw_replies.end()) {
      res.status = it->second.status;
      res.content_type = it->second.content_type;
      res.body = it->second.body;
      return;
    }
  }
  if (Has(Fault::kSlowReply)) {
    // The delay is copied out so that the pause runs without mu; otherwise other requests, and
    // Stop() setting its flag, would wait behind it.
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(mu);
      delay = slow_delay;
    }
    Pause(delay);
  }
  if (path.starts_with("/client/")) {
    HandleApi(req, path, res);
  } else if (path.starts_with(kPackagePrefix)) {
    HandlePackage(req, path, res, sequence);
  } else {
    Send(res, 404, Reply(404, "接口不存在"));
  }
}

void Server::Impl::SendBadGateway(detail::HttpResponse& res) {
  res.status = 502;
  res.content_type = "text/html";
  res.body =
      ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
       "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>gateway</center>\r\n"
       "</body>\r\n</html>\r\n");
}

// Returns true once a reply has been written, and the caller must then stop. With several switches
// on the first in this order wins, so a stall takes effect only when the four error faults are
// off.
bool Server::Impl::CheckLoginHiccup(detail::HttpResponse& res) {
  if (Has(Fault::kCheckLoginServerError)) {
    Send(res, 500, Reply(500, "服务器内部错误"));
    return true;
  }
  if (Has(Fault::kCheckLoginBadGateway)) {
    SendBadGateway(res);
    return true;
  }
  if (Has(Fault::kCheckLoginTooMany)) {
    Send(res, 429, Reply(429, "请求过于频繁，请稍后再试"));
    res.headers.emplace_back("Retry-After", "5");
    return true;
  }
  if (Has(Fault::kCheckLoginUnavailable)) {
    Send(res, 503, Reply(503, "服务暂时不可用"));
    return true;
  }
  // The stalled check then answers like any other.
  if (Has(Fault::kCheckLoginStall)) Pause(kCheckLoginStallTime);
  return false;
}

// The general faults come before the route lookup, so they also answer unknown /client/ paths and
// hide the checkLogin faults.
void Server::Impl::HandleApi(const detail::HttpRequest& req, const std::string& path,
                             detail::HttpResponse& res) {
  if (Has(Fault::kServerError)) {
    Send(res, 500, Reply(500, "服务器内部错误"));
    return;
  }
  if (Has(Fault::kHtmlErrorPage)) {
    SendBadGateway(res);
    return;
  }
  if (Has(Fault::kNonJsonBody)) {
    res.status = 200;
    res.content_type = "text/plain";
    res.body = "service temporarily unavailable, please retry later";
    return;
  }
  if (path == "/client/user/checkLogin" && CheckLoginHiccup(res)) return;

  struct Route {
    std::string_view path;
    std::string_view method;
    json (Impl::*handler)(const detail::HttpRequest&);
  };
  static constexpr std::array<Route, 6> kRoutes = {{
      {"/client/user/login", "POST", &Impl::Login},
      {"/client/user/checkLogin", "GET", &Impl::CheckLogin},
      {"/client/order/getList", "POST", &Impl::GetList},
      {"/client/user/logout", "POST", &Impl::Logout},
      {"/client/user/hello", "POST", &Impl::Hello},
      {"/client/order/downLog", "POST", &Impl::DownLog},
  }};
  for (const auto& route : kRoutes) {
    if (route.path != path) continue;
    // The path has already matched here, so a wrong method gives 405 rather than 404; HEAD on
    // checkLogin is refused too.
    if (route.method != req.method) {
      Send(res, 405, Reply(405, "请求方法不允许"));
      return;
    }
    json body = (this->*route.handler)(req);
    // A numeric code such as 200 becomes "200". getList is left out because this fault alters its
    // line ids instead.
    if (Has(Fault::kWrongType) && body.contains("code") && path != "/client/order/getList") {
      body["code"] = std::to_string(body["code"].get<int>());
    }
    // The HTTP status is 200 whatever code the handler put in the body.
    Send(res, 200, body);
    return;
  }
  Send(res, 404, Reply(404, "接口不存在"));
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Reads impl_->options because the parameter has been moved from.
  if (impl_->options.demo_account) AddAccount(kDemoUser, kDemoPassword);
}

Server::~Server() { Stop(); }

Result<void> Server::Start() {
  Impl& s = *impl_;
  // Stop() leaves `stopping` set, so a stopped server cannot be started again, nor can one whose
  // listen failed below.
  if (s.started || s.stopping) return Fail("the factory simulator was already started");

  s.cache_dir = s.options.cache_dir;
  if (s.cache_dir.empty()) {
    std::random_device rd;
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return Fail("no temporary folder: " + ec.message(), ec.value());
    // create_directory returns false for a name that already exists, which leads to another random
    // name. Ownership is taken only of a folder created here, so Stop() never deletes one that was
    // there before.
    for (int attempt = 0; attempt < 10 && !s.owns_cache_dir; ++attempt) {
      char suffix[20];
      std::snprintf(suffix, sizeof suffix, "%08x%08x", rd(), rd());
      s.cache_dir = tmp / (std::string("quorvel-factory-sim-") + suffix);
      s.owns_cache_dir = std::filesystem::create_directory(s.cache_dir, ec) && !ec;
    }
    if (!s.owns_cache_dir) return Fail("cannot create the package cache folder");
  }

  auto listening = s.http.Start(
      s.options.port,
      [&s](const detail::HttpRequest& req, detail::HttpResponse& res) { s.Handle(req, res); });
  if (!listening) {
    // Removes the private cache folder that may just have been created.
    Stop();
    return Fail(Error::Wrap("cannot listen on 127.0.0.1:" + std::to_string(s.options.port),
                            listening.error()));
  }
  {
    // Read back from the listener, since a requested port of 0 lets the system choose.
    platform::MutexLock lock(s.mu);
    s.port = s.http.port();
  }
  s.started = true;
  return {};
}

// The order matters: the flag is set under mu and waiters are woken first, so that http.Stop()
// need not sit out a slow reply. The cache folder goes last because replies stream from it.
void Server::Stop() {
  Impl& s = *impl_;
  {
    platform::MutexLock lock(s.mu);
    s.stopping = true;
  }
  s.cv.NotifyAll();
  s.http.Stop();
  if (s.owns_cache_dir) {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(s.cache_dir, ec);
    s.owns_cache_dir = false;
    s.cache_dir.clear();
  }
}

int Server::port() const { return impl_->port; }

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy, so later requests and byte counts do not show in it.
std::vector<RecordedRequest> Server::Requests() const {
  platform::MutexLock lock(impl_->mu);
  return impl_->requests;
}

// next_sequence keeps counting: after seven requests the next is 8, so a reply finishing late
// cannot be credited to a newer request.
void Server::ClearRequests() {
  platform::MutexLock lock(impl_->mu);
  impl_->requests.clear();
  impl_->down_logs.clear();
}

}  // namespace quorvel::factorysim
