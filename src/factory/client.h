// The factory system's API client: login, login check, order list, logout, the
// interface probe, and the download-log request that the download manager sends.
//
// One Client serves the whole process. Calls come from several threads at once
// (the tray's login check, the order intake, console handlers); each call keeps
// its state to itself, and the base address and the reported interface version
// are copied and replaced under a lock. The client only decodes replies: the
// HTTP status is never examined, and the reply's `code` is for the caller to
// judge. No call retries. Failures carry the texts the rest of the program logs
// and shows (see each operation).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "factory/records.h"
#include "platform/error.h"
#include "support/guarded.h"
#include "support/http_client.h"

namespace quorvel::factory {

/// data.msg of a Hello reply from a factory system of our interface version.
inline constexpr std::string_view kHelloAnswer = "hello";

/// Limit for each whole call: connecting, sending and reading the reply.
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

inline constexpr std::string_view kLoginPath = "/client/user/login";
inline constexpr std::string_view kCheckLoginPath = "/client/user/checkLogin";
inline constexpr std::string_view kOrderListPath = "/client/order/getList";
inline constexpr std::string_view kLogoutPath = "/client/user/logout";
inline constexpr std::string_view kHelloPath = "/client/user/hello";
inline constexpr std::string_view kDownLogPath = "/client/order/downLog";

inline constexpr std::string_view kUserAgent = "quorvels/1.0";

class Client {
 public:
  /// `base_url` may be empty; every call then fails before anything is sent.
  explicit Client(std::string base_url, std::chrono::milliseconds timeout = kRequestTimeout);

  /// Later calls use `base_url`; request addresses are base + path, concatenated as is.
  void SetBaseURL(std::string base_url);
  [[nodiscard]] std::string BaseURL() const;
  /// The factory system's interface version from the last successful Hello, else empty.
  [[nodiscard]] std::string Version() const;

  /// Fails with "创建请求失败: …" (the address does not parse), "发送请求失败 [<address>]: …",
  /// "读取响应失败: …", or "解析响应失败 (状态码: <status>, 响应内容: <body>): …".
  [[nodiscard]] Result<LoginResponse> Login(std::string_view username, std::string_view password);
  /// Reads only the first JSON value of the reply; fails with the underlying text.
  [[nodiscard]] Result<CheckLoginResponse> CheckLogin(std::string_view token);
  /// Dates are YYYY-MM-DD. A reply that does not decode fails with the whole reply
  /// text as the message; any other failure with the underlying text.
  [[nodiscard]] Result<OrderListResponse> GetOrderList(std::string_view token,
                                                       std::string_view start_date,
                                                       std::string_view end_date);
  /// Reads only the first JSON value of the reply; fails with the underlying text.
  [[nodiscard]] Result<LogoutResponse> Logout(std::string_view token);
  /// Reads only the first JSON value; on success Version() becomes data.version.
  [[nodiscard]] Result<HelloResponse> Hello();

 private:
  support::Guarded<std::string> base_url_;
  support::Guarded<std::string> version_;
  support::HttpClient http_;
};

/// The download-log call for one finished order line: POST base_url + kDownLogPath
/// with {"fdid":"<id>"} (the id as a JSON text) and the login token.
[[nodiscard]] support::HttpRequest MakeDownLogRequest(std::string_view base_url, std::int64_t id,
                                                      std::string_view token);

/// Sends the download-log call through `http` and returns once the reply's
/// headers are in (the body is not read), the call has failed, or `stop` has been
/// requested; nothing is reported either way.
void SendDownLog(support::HttpClient& http, std::string_view base_url, std::int64_t id,
                 std::string_view token, std::stop_token stop = {});

}  // namespace quorvel::factory
