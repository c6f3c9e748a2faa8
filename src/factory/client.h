// The factory system's API client: login, login check, order list, logout, the
// interface probe, and the download-log request that the download manager sends.
//
// One Client serves the whole process. Calls come from several threads at once
// (the tray's login check, the order intake, console handlers); each call keeps
// its state to itself, and the base address and the reported interface version
// are copied and replaced under a lock. The client mostly only decodes replies:
// the HTTP status is not examined and the reply's `code` is for the caller to
// judge. The login check is the exception: its answer can cost the workshop
// its login, so the client itself tells the factory system's verdict on the
// token from a reply that says nothing about it (see LoginCheck). No call retries. Failures carry
// the texts the rest of the program logs and shows (see each operation).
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

/// What a login check learned about a token.
enum class LoginCheckOutcome {
  kValid,        ///< a 2xx reply with `code` 200: the token is good
  kRejected,     ///< the factory system's verdict that the token is no longer good
  kCheckFailed,  ///< no verdict: the token's state is unknown and must be kept
};

/// The result of a login check. Only a reply that decodes, carries a `code`, and
/// came with a 2xx, 401 or 403 status is an answer about the token; a transport
/// failure, a time-out, HTTP 5xx, 408, 429 (or any other status), or a body that
/// does not decode is a failed check: gateways and overloaded servers answer
/// those, and they say nothing about the token.
struct LoginCheck {
  LoginCheckOutcome outcome = LoginCheckOutcome::kCheckFailed;
  /// HTTP status of the final reply; 0 when none came.
  int status = 0;
  /// The decoded reply (kValid and kRejected).
  CheckLoginResponse reply;
  /// kCheckFailed: why, in the words that are logged.
  Error error;

  [[nodiscard]] bool valid() const { return outcome == LoginCheckOutcome::kValid; }
  [[nodiscard]] bool rejected() const { return outcome == LoginCheckOutcome::kRejected; }
  [[nodiscard]] bool failed() const { return outcome == LoginCheckOutcome::kCheckFailed; }
};

/// Judges a login check's reply (HTTP status and body) by the rule of LoginCheck.
/// Only the body's first JSON value is read.
[[nodiscard]] LoginCheck JudgeLoginCheckReply(int status, std::string_view body);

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
  /// Asks whether `token` is still good; see LoginCheck for how the reply is judged.
  /// A transport failure gives kCheckFailed with the underlying text.
  [[nodiscard]] LoginCheck CheckLogin(std::string_view token);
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
