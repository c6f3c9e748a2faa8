#include "factory_sim.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <system_error>

#include "generate.h"
#include "http_server.h"
#include "ranges.h"
#include "support/time_format.h"

namespace quorvel::factorysim {

namespace {

using json = nlohmann::ordered_json;

constexpr std::array<std::pair<Fault, std::string_view>, 16> kFaultNames = {{
    {Fault::kServerError, "server-error"},
    {Fault::kHtmlErrorPage, "html-error"},
    {Fault::kNonJsonBody, "non-json"},
    {Fault::kWrongType, "wrong-type"},
    {Fault::kTakeAddressArray, "take-address-array"},
    {Fault::kExpiredToken, "expired-token"},
    {Fault::kSlowReply, "slow"},
    {Fault::kPackageNotFound, "package-404"},
    {Fault::kShortBody, "short-body"},
    {Fault::kNoContentLength, "no-content-length"},
    {Fault::kNotZip, "not-zip"},
    {Fault::kHostileArchive, "hostile-archive"},
    {Fault::kDropMidBody, "drop-mid-body"},
    {Fault::kStallMidBody, "stall-mid-body"},
    {Fault::kNoRanges, "no-ranges"},
    {Fault::kDropOnce, "drop-once"},
}};

constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kPackagePrefix = "/packages/";
constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMaxListDays = 400;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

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

json LineJson(const OrderLine& l, bool id_as_text) {
  json j;
  if (id_as_text) {
    j["id"] = std::to_string(l.id);
  } else {
    j["id"] = l.id;
  }
  j["itemnum"] = l.itemnum;
  j["projectcount"] = l.projectcount;
  j["itemname"] = l.itemname;
  j["projectsname"] = l.projectsname;
  j["orderId"] = l.order_id;
  j["sorting"] = l.sorting;
  j["itemsize"] = l.itemsize;
  j["wname"] = l.wname;
  j["wphone"] = l.wphone;
  j["mphone"] = l.mphone;
  j["mname"] = l.mname;
  j["bbname"] = l.bbname;
  j["sp_shop_name"] = l.sp_shop_name;
  j["take_takaddress"] = l.take_takaddress;
  j["address_sheng"] = l.address_sheng;
  j["address_shi"] = l.address_shi;
  j["address_qu"] = l.address_qu;
  j["address"] = l.address;
  j["currentfc"] = l.currentfc;
  j["targetdate"] = l.targetdate;
  j["referreddate"] = l.referreddate;
  j["Urgent"] = l.urgent;
  return j;
}

json PointJson(const PickupPoint& p) {
  json j;
  j["address"] = p.address;
  j["address_sheng"] = p.address_sheng;
  j["address_shi"] = p.address_shi;
  j["address_qu"] = p.address_qu;
  j["address_phone"] = p.address_phone;
  j["address_name"] = p.address_name;
  return j;
}

// Only names that cannot collide or climb out of the cache folder become file names.
std::string CacheFileName(std::string_view package_name, bool hostile) {
  std::string safe;
  for (char c : package_name.substr(0, 80)) {
    const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    safe += plain ? c : '_';
  }
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(detail::Hash(package_name)));
  return safe + "-" + hash + (hostile ? "-hostile" : "") + ".zip";
}

}  // namespace

std::string_view FaultName(Fault fault) {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  return "unknown";
}

std::optional<Fault> ParseFault(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::vector<Fault> AllFaults() {
  std::vector<Fault> all;
  for (const auto& entry : kFaultNames) all.push_back(entry.first);
  return all;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

struct Server::Impl {
  struct Account {
    std::int64_t id = 0;
    std::string password;
  };
  struct CacheEntry {
    std::mutex mu;
    bool ready = false;
  };

  explicit Impl(Options o) : options(std::move(o)), token_rng(options.seed ^ 0x5eed5eedULL) {}

  const Options options;
  detail::HttpServer http;
  bool started = false;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes slow replies and stalled bodies
  std::map<std::string, Account, std::less<>> accounts;
  std::map<std::string, std::string, std::less<>> tokens;  // token -> account name
  std::int64_t next_account_id = 1001;
  std::mt19937_64 token_rng;
  std::bitset<32> faults;
  std::chrono::milliseconds slow_delay{options.slow_delay};
  struct Raw {
    int status;
    std::string content_type;
    std::string body;
  };
  std::map<std::string, Raw, std::less<>> raw_replies;
  std::map<std::string, std::vector<OrderLine>, std::less<>> order_overrides;
  std::string down_url_override;
  std::vector<RecordedRequest> requests;
  std::uint64_t next_sequence = 0;
  std::vector<DownLogCall> down_logs;
  std::map<std::string, int, std::less<>> etag_generation;  // absent: 0
  std::set<std::string, std::less<>> dropped_once;
  double drop_fraction = std::clamp(options.drop_fraction, 0.0, 1.0);

  std::filesystem::path cache_dir;
  bool owns_cache_dir = false;
  std::mutex cache_mu;
  std::map<std::string, std::shared_ptr<CacheEntry>> cache;

  bool Has(Fault f) const {
    std::lock_guard lock(mu);
    return faults.test(static_cast<std::size_t>(f));
  }

  std::string DownUrl() const {
    std::lock_guard lock(mu);
    if (!down_url_override.empty()) return down_url_override;
    return "http://127.0.0.1:" + std::to_string(port) + "/packages";
  }

  /// Waits `delay` unless the server stops first.
  void Pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, delay, [&] { return stopping.load(); });
  }

  /// The account name of a valid token, or empty.
  std::string TokenOwner(std::string_view token) const {
    std::lock_guard lock(mu);
    if (faults.test(static_cast<std::size_t>(Fault::kExpiredToken))) return {};
    auto it = tokens.find(token);
    return it == tokens.end() ? std::string() : it->second;
  }

  std::string NewToken(std::string_view name) {
    std::lock_guard lock(mu);
    if (!accounts.contains(name)) return {};
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(token_rng()),
                  static_cast<unsigned long long>(token_rng()));
    tokens.emplace(text, std::string(name));
    return text;
  }

  std::int64_t AccountId(std::string_view name) const {
    std::lock_guard lock(mu);
    auto it = accounts.find(name);
    return it == accounts.end() ? 0 : it->second.id;
  }

  std::optional<std::chrono::year_month_day> FirstDay() const {
    if (options.days <= 0) return std::nullopt;
    if (auto d = support::ParseDate(options.first_day)) return d;
    const auto today = support::LocalDate(support::Clock::now());
    return std::chrono::year_month_day(std::chrono::sys_days(today) -
                                       std::chrono::days(options.days - 1));
  }

  std::vector<OrderLine> Orders(std::chrono::year_month_day date) const {
    const std::string text = support::FormatDate(date);
    {
      std::lock_guard lock(mu);
      if (auto it = order_overrides.find(text); it != order_overrides.end()) return it->second;
    }
    if (auto first = FirstDay()) {
      const auto from = std::chrono::sys_days(*first);
      const auto day = std::chrono::sys_days(date);
      if (day < from || day >= from + std::chrono::days(options.days)) return {};
    }
    detail::OrderShape shape{options.seed, options.orders_per_day, options.min_lines_per_order,
                             options.max_lines_per_order};
    return detail::GenerateOrders(shape, date);
  }

  detail::PackageShape PackageShape() const {
    return {options.seed, options.files_per_package, options.bytes_per_file};
  }

  Result<std::filesystem::path> Archive(std::string_view name, bool hostile) {
    const std::filesystem::path path = cache_dir / CacheFileName(name, hostile);
    std::shared_ptr<CacheEntry> entry;
    {
      std::lock_guard lock(cache_mu);
      auto& slot = cache[path.filename().string()];
      if (!slot) slot = std::make_shared<CacheEntry>();
      entry = slot;
    }
    std::lock_guard lock(entry->mu);
    if (entry->ready) return path;
    if (cache_dir.empty()) return Fail("the package cache exists only while the server runs");
    std::error_code ec;
    std::filesystem::create_directories(cache_dir, ec);
    auto written =
        detail::WriteZip(path, detail::GeneratePackageFiles(PackageShape(), name), hostile);
    if (!written) return Fail(written.error());
    entry->ready = true;
    return path;
  }

  std::uint64_t Record(const detail::HttpRequest& req) {
    RecordedRequest r;
    r.method = req.method;
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    r.headers = req.headers;
    r.body = req.body;
    std::lock_guard lock(mu);
    r.sequence = ++next_sequence;
    if (!options.request_log.empty()) {
      const nlohmann::json line{
          {"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}};
      std::ofstream(options.request_log, std::ios::app)
          << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    requests.push_back(std::move(r));
    return next_sequence;
  }

  /// The recorded request `sequence`, unless ClearRequests() has dropped it. Requires mu.
  RecordedRequest* Recorded(std::uint64_t sequence) {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->sequence == sequence) return &*it;
      if (it->sequence < sequence) break;
    }
    return nullptr;
  }

  void CountSent(std::uint64_t sequence, std::uint64_t bytes) {
    std::lock_guard lock(mu);
    if (RecordedRequest* r = Recorded(sequence)) r->body_bytes_sent += bytes;
  }

  void Handle(const detail::HttpRequest& req, detail::HttpResponse& res) {
    const std::uint64_t sequence = Record(req);
    Dispatch(req, res, sequence);
    std::lock_guard lock(mu);
    if (RecordedRequest* r = Recorded(sequence)) {
      r->status = res.status;
      // A streamed body counts itself as it goes out.
      if (!res.stream && req.method != "HEAD") r->body_bytes_sent = res.body.size();
    }
  }

  void Dispatch(const detail::HttpRequest& req, detail::HttpResponse& res,
                std::uint64_t sequence) {
    const std::string path = CollapseSlashes(req.target.substr(0, req.target.find('?')));
    {
      std::lock_guard lock(mu);
      if (auto it = raw_replies.find(path); it != raw_replies.end()) {
        res.status = it->second.status;
        res.content_type = it->second.content_type;
        res.body = it->second.body;
        return;
      }
    }
    if (Has(Fault::kSlowReply)) {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(mu);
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

  static void Send(detail::HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.content_type = kJsonType;
    res.body = body.dump();
  }

  void HandleApi(const detail::HttpRequest& req, const std::string& path,
                 detail::HttpResponse& res) {
    if (Has(Fault::kServerError)) {
      Send(res, 500, Reply(500, "服务器内部错误"));
      return;
    }
    if (Has(Fault::kHtmlErrorPage)) {
      res.status = 502;
      res.content_type = "text/html";
      res.body =
          ("<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
           "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>gateway</center>\r\n"
           "</body>\r\n</html>\r\n");
      return;
    }
    if (Has(Fault::kNonJsonBody)) {
      res.status = 200;
      res.content_type = "text/plain";
      res.body = "service temporarily unavailable, please retry later";
      return;
    }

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
      if (route.method != req.method) {
        Send(res, 405, Reply(405, "请求方法不允许"));
        return;
      }
      json body = (this->*route.handler)(req);
      if (Has(Fault::kWrongType) && body.contains("code") && path != "/client/order/getList") {
        body["code"] = std::to_string(body["code"].get<int>());
      }
      Send(res, 200, body);
      return;
    }
    Send(res, 404, Reply(404, "接口不存在"));
  }

  static std::optional<json> ParseBody(const std::string& body) {
    json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  }

  static std::string TextMember(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  json UserInfo(const std::string& name) const {
    json info;
    info["id"] = AccountId(name);
    info["username"] = name;
    return info;
  }

  json Login(const detail::HttpRequest& req) {
    auto body = ParseBody(req.body);
    if (!body) return Reply(400, "参数错误");
    const std::string name = TextMember(*body, "username");
    const std::string password = TextMember(*body, "password");
    if (name.empty() || password.empty()) return Reply(400, "用户名和密码不能为空");
    {
      std::lock_guard lock(mu);
      auto it = accounts.find(name);
      if (it == accounts.end() || it->second.password != password) {
        return Reply(401, "用户名或密码错误");
      }
    }
    json reply = Reply(200, "登录成功");
    reply["data"]["token"] = NewToken(name);
    reply["data"]["user_info"] = UserInfo(name);
    return reply;
  }

  static std::string TokenOf(const detail::HttpRequest& req) {
    return req.header("Token").value_or("");
  }

  json CheckLogin(const detail::HttpRequest& req) {
    const std::string name = TokenOwner(TokenOf(req));
    if (name.empty()) return Reply(401, "登录已过期，请重新登录");
    json reply = Reply(200, "success");
    reply["data"]["user_info"] = UserInfo(name);
    return reply;
  }

  json Logout(const detail::HttpRequest& req) {
    const std::string token = TokenOf(req);
    if (TokenOwner(token).empty()) return Reply(401, "登录已过期，请重新登录");
    {
      std::lock_guard lock(mu);
      tokens.erase(token);
    }
    return Reply(200, "退出成功");
  }

  json Hello(const detail::HttpRequest& /*req*/) {
    json reply = Reply(200, "success");
    reply["data"]["msg"] = kHelloAnswer;
    reply["data"]["version"] = options.version;
    return reply;
  }

  json GetList(const detail::HttpRequest& req) {
    if (TokenOwner(TokenOf(req)).empty()) return Reply(401, "登录已过期，请重新登录");
    auto body = ParseBody(req.body);
    if (!body) return Reply(400, "参数错误");
    const auto start = support::ParseDate(TextMember(*body, "start_time"));
    const auto end = support::ParseDate(TextMember(*body, "end_time"));
    if (!start || !end) return Reply(400, "日期格式错误");
    const auto from = std::chrono::sys_days(*start);
    const auto to = std::chrono::sys_days(*end);
    if (to - from > std::chrono::days(kMaxListDays)) return Reply(400, "日期范围过大");

    const bool id_as_text = Has(Fault::kWrongType);
    json list = json::array();
    for (auto day = from; day <= to; day += std::chrono::days(1)) {
      for (const auto& line : Orders(std::chrono::year_month_day(day))) {
        list.push_back(LineJson(line, id_as_text));
      }
    }
    json reply = Reply(200, "success");
    reply["data"]["list"] = std::move(list);
    reply["data"]["down_url"] = DownUrl();
    if (Has(Fault::kTakeAddressArray)) {
      reply["data"]["take_address"] = json::array();
    } else {
      json points = json::object();
      for (const auto& p : detail::StandardPickupPoints()) points[p.key] = PointJson(p);
      reply["data"]["take_address"] = std::move(points);
    }
    return reply;
  }

  json DownLog(const detail::HttpRequest& req) {
    DownLogCall call;
    call.token = TokenOf(req);
    call.body = req.body;
    if (auto body = ParseBody(req.body)) {
      if (auto it = body->find("fdid"); it != body->end()) {
        call.fdid_is_string = it->is_string();
        call.fdid = call.fdid_is_string ? it->get<std::string>() : it->dump();
      }
    }
    const bool valid = !TokenOwner(call.token).empty();
    {
      std::lock_guard lock(mu);
      down_logs.push_back(std::move(call));
    }
    return valid ? Reply(200, "success") : Reply(401, "登录已过期，请重新登录");
  }

  void HandlePackage(const detail::HttpRequest& req, const std::string& path,
                     detail::HttpResponse& res, std::uint64_t sequence) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (req.method != "GET" && req.method != "HEAD") {
      res.status = 405;
      return;
    }
    if (Has(Fault::kPackageNotFound) || !name.ends_with(".zip") || name.size() <= 4) {
      res.status = 404;
      res.content_type = "text/plain";
      res.body = "404 page not found\n";
      return;
    }
    res.content_type = "application/zip";
    if (Has(Fault::kNotZip)) {
      res.body = "this is not a zip archive, only some text pretending to be a package\n";
      return;
    }
    auto archive_path = Archive(name, Has(Fault::kHostileArchive));
    std::error_code ec;
    const auto size = archive_path ? std::filesystem::file_size(*archive_path, ec) : 0;
    if (!archive_path || ec) {
      Send(res, 500, Reply(500, archive_path ? ec.message() : archive_path.error().message));
      return;
    }
    auto file = std::make_shared<std::ifstream>(*archive_path, std::ios::binary);
    if (!*file) {
      Send(res, 500, Reply(500, "cannot open " + archive_path->string()));
      return;
    }

    // Which bytes go out, and with which validators.
    const bool ranges = !Has(Fault::kNoRanges);
    const std::string etag = PackageETagOf(name);
    const std::string last_modified = detail::PackageLastModified(Generation(name));
    res.headers = {{"ETag", etag}, {"Last-Modified", last_modified}};
    if (ranges) res.headers.emplace_back("Accept-Ranges", "bytes");
    detail::RangeReply part;
    if (ranges && req.method == "GET") {
      part = detail::DecideRange(req.header("Range"), req.header("If-Range"), etag, last_modified,
                                 size);
    }
    std::uint64_t first = 0;
    std::uint64_t length = size;
    switch (part.kind) {
      case detail::RangeReply::Kind::kWhole:
        break;
      case detail::RangeReply::Kind::kPart:
        res.status = 206;
        res.headers.emplace_back("Content-Range", detail::ContentRange(part, size));
        first = part.first;
        length = part.length;
        break;
      case detail::RangeReply::Kind::kUnsatisfiable:
        res.status = 416;
        res.content_type.clear();
        res.headers.emplace_back("Content-Range", detail::ContentRange(part, size));
        return;
    }
    file->seekg(static_cast<std::streamoff>(first));

    // Where the body breaks off: the fault's share of this reply's bytes.
    std::optional<std::uint64_t> cut_at;
    if (Has(Fault::kShortBody) || Has(Fault::kDropMidBody)) cut_at = length / 2;
    if (req.method == "GET" && Has(Fault::kDropOnce)) {
      std::lock_guard lock(mu);
      if (dropped_once.insert(name).second) {
        cut_at = static_cast<std::uint64_t>(static_cast<double>(length) * drop_fraction);
      }
    }
    const std::optional<std::uint64_t> stall_at =
        Has(Fault::kStallMidBody) ? std::optional(length / 2) : std::nullopt;

    res.chunked = Has(Fault::kNoContentLength) || Has(Fault::kDropMidBody);
    res.length = length;
    res.stream = [this, file, length, cut_at, stall_at,
                  sequence](const detail::BodyWriter& write) {
      std::string buffer(kChunk, '\0');
      std::uint64_t sent = 0;
      while (sent < length) {
        if (stopping) return false;
        if (cut_at && sent == *cut_at) return false;  // the connection ends mid-body
        if (stall_at && sent == *stall_at) {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] {
            return stopping.load() || !faults.test(static_cast<std::size_t>(Fault::kStallMidBody));
          });
          if (stopping) return false;
        }
        std::uint64_t want = std::min<std::uint64_t>(kChunk, length - sent);
        for (const auto& stop : {cut_at, stall_at}) {
          if (stop && sent < *stop) want = std::min(want, *stop - sent);
        }
        file->read(buffer.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(file->gcount());
        if (got == 0) return false;
        if (!write(std::string_view(buffer.data(), got))) return false;
        sent += got;
        CountSent(sequence, got);
      }
      return true;
    };
  }

  int Generation(std::string_view name) const {
    std::lock_guard lock(mu);
    auto it = etag_generation.find(name);
    return it == etag_generation.end() ? 0 : it->second;
  }

  std::string PackageETagOf(std::string_view name) const {
    return detail::PackageETag(name, Generation(name));
  }
};

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  if (impl_->options.demo_account) AddAccount(kDemoUser, kDemoPassword);
}

Server::~Server() { Stop(); }

Result<void> Server::Start() {
  Impl& s = *impl_;
  if (s.started || s.stopping) return Fail("the factory simulator was already started");

  s.cache_dir = s.options.cache_dir;
  if (s.cache_dir.empty()) {
    std::random_device rd;
    std::error_code ec;
    const auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return Fail("no temporary folder: " + ec.message(), ec.value());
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
    Stop();
    return Fail(Error::Wrap("cannot listen on 127.0.0.1:" + std::to_string(s.options.port),
                            listening.error()));
  }
  {
    std::lock_guard lock(s.mu);
    s.port = s.http.port();
  }
  s.started = true;
  return {};
}

void Server::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.cv.notify_all();
  s.http.Stop();
  if (s.owns_cache_dir) {
    std::error_code ec;
    std::filesystem::remove_all(s.cache_dir, ec);
    s.owns_cache_dir = false;
    s.cache_dir.clear();
  }
}

int Server::port() const { return impl_->port; }

std::string Server::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::int64_t Server::AddAccount(std::string_view name, std::string_view password) {
  std::lock_guard lock(impl_->mu);
  auto& accounts = impl_->accounts;
  if (auto it = accounts.find(name); it != accounts.end()) {
    it->second.password = password;
    return it->second.id;
  }
  const std::int64_t id = impl_->next_account_id++;
  accounts.emplace(std::string(name), Impl::Account{id, std::string(password)});
  return id;
}

std::string Server::IssueToken(std::string_view name) { return impl_->NewToken(name); }

void Server::ExpireToken(std::string_view token) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->tokens.find(token); it != impl_->tokens.end()) impl_->tokens.erase(it);
}

void Server::ExpireAllTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->tokens.clear();
}

bool Server::IsTokenValid(std::string_view token) const {
  return !impl_->TokenOwner(token).empty();
}

std::vector<OrderLine> Server::OrdersFor(std::string_view date) const {
  auto d = support::ParseDate(date);
  return d ? impl_->Orders(*d) : std::vector<OrderLine>{};
}

void Server::SetOrders(std::string_view date, std::vector<OrderLine> lines) {
  std::lock_guard lock(impl_->mu);
  impl_->order_overrides[std::string(date)] = std::move(lines);
}

std::vector<PickupPoint> Server::PickupPoints() const { return detail::StandardPickupPoints(); }

std::string Server::down_url() const { return impl_->DownUrl(); }

void Server::SetDownUrl(std::string url) {
  std::lock_guard lock(impl_->mu);
  impl_->down_url_override = std::move(url);
}

std::string Server::PackageFileName(const OrderLine& line) {
  return line.order_id + "__" + std::to_string(line.currentfc) + "_" +
         std::to_string(line.sorting) + ".zip";
}

std::string Server::package_url(const OrderLine& line) const {
  return down_url() + "/" + line.targetdate + "/" + PackageFileName(line);
}

std::vector<PackageFile> Server::PackageFiles(std::string_view package_name) const {
  return detail::GeneratePackageFiles(impl_->PackageShape(), package_name);
}

Result<std::filesystem::path> Server::PackageArchive(std::string_view package_name) {
  return impl_->Archive(package_name, HasFault(Fault::kHostileArchive));
}

void Server::SetFault(Fault fault, bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.set(static_cast<std::size_t>(fault), on);
  }
  impl_->cv.notify_all();
}

std::string Server::PackageETag(std::string_view package_name) const {
  return impl_->PackageETagOf(package_name);
}

void Server::ChangePackageETag(std::string_view package_name) {
  std::lock_guard lock(impl_->mu);
  ++impl_->etag_generation[std::string(package_name)];
}

void Server::SetDropFraction(double fraction) {
  std::lock_guard lock(impl_->mu);
  impl_->drop_fraction = std::clamp(fraction, 0.0, 1.0);
}

void Server::ResetDropOnce() {
  std::lock_guard lock(impl_->mu);
  impl_->dropped_once.clear();
}

void Server::ClearFaults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.reset();
  }
  impl_->cv.notify_all();
}

bool Server::HasFault(Fault fault) const { return impl_->Has(fault); }

void Server::SetSlowDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->slow_delay = delay;
}

void Server::SetRawReply(std::string path, int status, std::string content_type, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->raw_replies[CollapseSlashes(path)] =
      Impl::Raw{status, std::move(content_type), std::move(body)};
}

void Server::ClearRawReplies() {
  std::lock_guard lock(impl_->mu);
  impl_->raw_replies.clear();
}

std::vector<RecordedRequest> Server::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<DownLogCall> Server::DownLogs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->down_logs;
}

std::uint64_t Server::PackageBytesSent() const {
  std::lock_guard lock(impl_->mu);
  std::uint64_t total = 0;
  for (const auto& r : impl_->requests) {
    if (CollapseSlashes(r.path).starts_with(kPackagePrefix)) total += r.body_bytes_sent;
  }
  return total;
}

void Server::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->down_logs.clear();
}

}  // namespace quorvel::factorysim
