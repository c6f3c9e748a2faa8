#include "factory/client.h"

#include <expected>
#include <utility>
#include <vector>

namespace quorvel::factory {

namespace {

using Json = nlohmann::ordered_json;

support::HttpClientOptions HttpOptions(std::chrono::milliseconds timeout) {
  support::HttpClientOptions options;
  options.timeout = timeout;
  // API replies are not downloads: they must not queue behind packages for the
  // download budget.
  options.bandwidth = nullptr;
  return options;
}

/// Compact JSON (no white space), members in insertion order. Invalid UTF-8 in
/// user input is replaced rather than failing the call.
std::string Compact(const Json& body) {
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::vector<support::HttpHeader> JsonHeaders() {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", std::string(kUserAgent)}};
}

// Where an exchange failed: the callers word the three steps differently.
enum class Step { kBuild, kSend, kRead };

struct Failure {
  Step step;
  Error error;
};

[[nodiscard]] std::expected<support::HttpResponse, Failure> Exchange(
    support::HttpClient& http, const support::HttpRequest& request) {
  if (auto ok = support::CheckRequestURL(request.url); !ok) {
    return std::unexpected(Failure{Step::kBuild, ok.error()});
  }
  support::HttpResponse response;
  bool head_seen = false;
  support::HttpSink sink;
  sink.on_head = [&](const support::HttpResponseHead& head) {
    static_cast<support::HttpResponseHead&>(response) = head;
    head_seen = true;
    return true;
  };
  sink.on_data = [&](std::string_view piece) {
    response.body.append(piece);
    return true;
  };
  auto result = http.Stream(request, sink);
  if (!result) {
    return std::unexpected(Failure{head_seen ? Step::kRead : Step::kSend, result.error()});
  }
  return response;
}

}  // namespace

Client::Client(std::string base_url, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), http_(HttpOptions(timeout)) {}

void Client::SetBaseURL(std::string base_url) { base_url_.Set(std::move(base_url)); }

std::string Client::BaseURL() const { return base_url_.Get(); }

std::string Client::Version() const { return version_.Get(); }

Result<LoginResponse> Client::Login(std::string_view username, std::string_view password) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = base_url_.Get() + std::string(kLoginPath);
  request.headers = JsonHeaders();
  request.body = Compact(Json{{"username", username}, {"password", password}});

  auto response = Exchange(http_, request);
  if (!response) {
    const Error& cause = response.error().error;
    switch (response.error().step) {
      case Step::kBuild:
        return Fail(Error::Wrap("创建请求失败", cause));
      case Step::kSend:
        return Fail(Error::Wrap("发送请求失败 [" + request.url + "]", cause));
      case Step::kRead:
        return Fail(Error::Wrap("读取响应失败", cause));
    }
    return Fail(cause);
  }
  auto decoded = DecodeLoginResponse(response->body, JsonExtent::kWholeBody);
  if (!decoded) {
    return Fail(Error::Wrap("解析响应失败 (状态码: " + std::to_string(response->status) +
                                ", 响应内容: " + response->body + ")",
                            decoded.error()));
  }
  return decoded;
}

LoginCheck JudgeLoginCheckReply(int status, std::string_view body) {
  LoginCheck check;
  check.status = status;
  // The reply is quoted in the log; an error page of a gateway can be large.
  constexpr std::size_t kQuoted = 300;
  const auto failed = [&](std::string_view why) {
    std::string text = std::string(why) + " (状态码: " + std::to_string(status) +
                       ", 响应内容: " + std::string(body.substr(0, kQuoted)) +
                       (body.size() > kQuoted ? "…" : "") + ")";
    check.outcome = LoginCheckOutcome::kCheckFailed;
    check.error = Error(std::move(text));
    return check;
  };
  const bool success = status >= 200 && status < 300;
  const bool refusal = status == 401 || status == 403;
  // 5xx, 408, 429 and every other status come from something in the way
  // (gateway, overload, rate limit, a wrong address); they tell nothing about the token.
  if (!success && !refusal) return failed("登录状态检查未得到答复");
  auto decoded = DecodeCheckLoginResponse(body, JsonExtent::kFirstValue);
  if (!decoded) return failed("解析响应失败: " + decoded.error().message);
  // A JSON body without a code (null, {}, a gateway's own JSON) is no answer either.
  if (decoded->Code == 0) return failed("响应缺少code");
  check.reply = std::move(*decoded);
  if (check.reply.Code == 200) {
    // A refusal status with code 200 contradicts itself: no verdict either way.
    if (!success) return failed("登录状态检查答复矛盾");
    check.outcome = LoginCheckOutcome::kValid;
  } else {
    check.outcome = LoginCheckOutcome::kRejected;
  }
  return check;
}

LoginCheck Client::CheckLogin(std::string_view token) {
  support::HttpRequest request;
  request.method = "GET";
  request.url = base_url_.Get() + std::string(kCheckLoginPath);
  request.headers = {{"Token", std::string(token)}};
  auto response = Exchange(http_, request);
  if (!response) {
    LoginCheck check;
    check.error = response.error().error;
    return check;
  }
  return JudgeLoginCheckReply(response->status, response->body);
}

Result<OrderListResponse> Client::GetOrderList(std::string_view token, std::string_view start_date,
                                               std::string_view end_date) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = base_url_.Get() + std::string(kOrderListPath);
  request.headers = JsonHeaders();
  request.headers.emplace_back("Token", std::string(token));
  request.body = Compact(Json{{"start_time", start_date}, {"end_time", end_date}});
  auto response = Exchange(http_, request);
  if (!response) return Fail(response.error().error);
  auto decoded = DecodeOrderListResponse(response->body, JsonExtent::kWholeBody);
  // The factory system answers some refusals with a plain-text body; that text
  // is the most useful thing to show.
  if (!decoded) return Fail(std::move(response->body));
  return decoded;
}

Result<LogoutResponse> Client::Logout(std::string_view token) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = base_url_.Get() + std::string(kLogoutPath);
  request.headers = {{"Token", std::string(token)}};
  auto response = Exchange(http_, request);
  if (!response) return Fail(response.error().error);
  return DecodeLogoutResponse(response->body, JsonExtent::kFirstValue);
}

Result<HelloResponse> Client::Hello() {
  support::HttpRequest request;
  request.method = "POST";
  request.url = base_url_.Get() + std::string(kHelloPath);
  auto response = Exchange(http_, request);
  if (!response) return Fail(response.error().error);
  auto decoded = DecodeHelloResponse(response->body, JsonExtent::kFirstValue);
  if (decoded) version_.Set(decoded->Data.Version);
  return decoded;
}

support::HttpRequest MakeDownLogRequest(std::string_view base_url, std::int64_t id,
                                        std::string_view token) {
  support::HttpRequest request;
  request.method = "POST";
  request.url = std::string(base_url) + std::string(kDownLogPath);
  request.headers = JsonHeaders();
  request.headers.emplace_back("Token", std::string(token));
  request.body = Compact(Json{{"fdid", std::to_string(id)}});
  return request;
}

void SendDownLog(support::HttpClient& http, std::string_view base_url, std::int64_t id,
                 std::string_view token, std::stop_token stop) {
  const support::HttpRequest request = MakeDownLogRequest(base_url, id, token);
  if (!support::CheckRequestURL(request.url)) return;
  support::HttpSink sink;
  sink.stop = std::move(stop);
  // The reply is not wanted: stop as soon as its head is in.
  sink.on_head = [](const support::HttpResponseHead&) { return false; };
  // A failed report is neither reported, logged nor retried.
  (void)http.Stream(request, sink);
}

}  // namespace quorvel::factory
