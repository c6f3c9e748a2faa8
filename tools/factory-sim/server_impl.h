// The simulator's shared state and the pieces every route family uses. Each
// family keeps its handlers in a file of its own: login_routes.cpp (accounts and
// tokens), order_routes.cpp (order lists and download reports), package_routes.cpp
// (the package server) and fault_switches.cpp; factory_sim.cpp starts the server,
// records every request and hands it to its family.
//
// The members after `mu` are guarded by it; the package cache has its own lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "factory_sim.h"
#include "generate.h"
#include "http_server.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace quorvel::factorysim {

using json = nlohmann::ordered_json;

inline constexpr std::string_view kJsonType = "application/json; charset=utf-8";
inline constexpr std::string_view kPackagePrefix = "/packages/";

/// `path` with every run of slashes made one.
std::string CollapseSlashes(std::string_view path);

/// The factory API's reply envelope.
json Reply(int code, std::string_view msg);

struct Server::Impl {
  struct Account {
    std::int64_t id = 0;
    std::string password;
  };
  struct CacheEntry {
    platform::Mutex mu;
    bool ready GUARDED_BY(mu) = false;
  };

  explicit Impl(Options o) : options(std::move(o)), token_rng(options.seed ^ 0x5eed5eedULL) {}

  const Options options;
  detail::HttpServer http;
  bool started = false;
  int port = 0;
  std::atomic<bool> stopping{false};

  mutable platform::Mutex mu;
  platform::CondVar cv;  // wakes slow replies and stalled bodies
  std::map<std::string, Account, std::less<>> accounts GUARDED_BY(mu);
  std::map<std::string, std::string, std::less<>> tokens GUARDED_BY(mu);  // token -> account name
  std::int64_t next_account_id GUARDED_BY(mu) = 1001;
  std::mt19937_64 token_rng GUARDED_BY(mu);
  std::bitset<32> faults GUARDED_BY(mu);
  std::chrono::milliseconds slow_delay GUARDED_BY(mu){options.slow_delay};
  struct Raw {
    int status;
    std::string content_type;
    std::string body;
  };
  std::map<std::string, Raw, std::less<>> raw_replies GUARDED_BY(mu);
  std::map<std::string, std::vector<OrderLine>, std::less<>> order_overrides GUARDED_BY(mu);
  std::string down_url_override GUARDED_BY(mu);
  std::vector<RecordedRequest> requests GUARDED_BY(mu);
  std::uint64_t next_sequence GUARDED_BY(mu) = 0;
  std::vector<DownLogCall> down_logs GUARDED_BY(mu);
  std::map<std::string, int, std::less<>> etag_generation GUARDED_BY(mu);  // absent: 0
  std::set<std::string, std::less<>> dropped_once GUARDED_BY(mu);
  double drop_fraction GUARDED_BY(mu) = std::clamp(options.drop_fraction, 0.0, 1.0);

  std::filesystem::path cache_dir;
  bool owns_cache_dir = false;
  platform::Mutex cache_mu;
  std::map<std::string, std::shared_ptr<CacheEntry>> cache GUARDED_BY(cache_mu);

  // Requests and dispatch (factory_sim.cpp).
  std::uint64_t Record(const detail::HttpRequest& req);
  /// The recorded request `sequence`, unless ClearRequests() has dropped it.
  RecordedRequest* Recorded(std::uint64_t sequence) REQUIRES(mu);
  void CountSent(std::uint64_t sequence, std::uint64_t bytes);
  void Handle(const detail::HttpRequest& req, detail::HttpResponse& res);
  void Dispatch(const detail::HttpRequest& req, detail::HttpResponse& res, std::uint64_t sequence);
  void HandleApi(const detail::HttpRequest& req, const std::string& path,
                 detail::HttpResponse& res);
  static void SendBadGateway(detail::HttpResponse& res);
  /// Applies the checkLogin faults; true when `res` is the whole reply.
  bool CheckLoginHiccup(detail::HttpResponse& res);

  static void Send(detail::HttpResponse& res, int status, const json& body) {
    res.status = status;
    res.content_type = kJsonType;
    res.body = body.dump();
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
  static std::string TokenOf(const detail::HttpRequest& req) {
    return req.header("Token").value_or("");
  }

  // Fault switches (fault_switches.cpp).
  bool Has(Fault f) const;
  /// Waits `delay` unless the server stops first.
  void Pause(std::chrono::milliseconds delay);

  // Accounts and tokens (login_routes.cpp).
  /// The account name of a valid token, or empty.
  std::string TokenOwner(std::string_view token) const;
  std::string NewToken(std::string_view name);
  std::int64_t AccountId(std::string_view name) const;
  json UserInfo(const std::string& name) const;
  json Login(const detail::HttpRequest& req);
  json CheckLogin(const detail::HttpRequest& req);
  json Logout(const detail::HttpRequest& req);
  json Hello(const detail::HttpRequest& req);

  // Order lists and download reports (order_routes.cpp).
  std::string DownUrl() const;
  std::optional<std::chrono::year_month_day> FirstDay() const;
  std::vector<OrderLine> Orders(std::chrono::year_month_day date) const;
  json GetList(const detail::HttpRequest& req);
  json DownLog(const detail::HttpRequest& req);

  // Packages (package_routes.cpp).
  detail::PackageShape PackageShape() const;
  Result<std::filesystem::path> Archive(std::string_view name, bool hostile);
  void HandlePackage(const detail::HttpRequest& req, const std::string& path,
                     detail::HttpResponse& res, std::uint64_t sequence);
  int Generation(std::string_view name) const;
  std::string PackageETagOf(std::string_view name) const;
};

}  // namespace quorvel::factorysim
