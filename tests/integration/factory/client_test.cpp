// The factory client against the in-process factory simulator: every call's
// request on the wire, its decoded reply, and every failure's exact text.
#include "factory/client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "factory_sim.h"
#include "raw_capture.h"
#include "testing/testing.h"

namespace quorvel::factory {
namespace {

using namespace std::chrono_literals;
using factorysim::Fault;
using factorysim::RecordedRequest;

// Loopback replies need far less than this, while the tests that wait for a time-out stay
// bearable: the five stalled calls in SlowRepliesEndAtTheTimeOut take about 7.5 s.
constexpr auto kShortTimeout = 1500ms;

// Nothing listens on port 1 of the loopback address: connections are refused.
constexpr std::string_view kUnreachable = "http://127.0.0.1:1";

// Gives each test its own running simulator and a client pointed at it, so faults, raw replies,
// recorded requests and the remembered version do not carry over from one test to the next.
class FactoryClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here is fatal, so googletest skips the test body instead of running it
    // against a server that never started.
    ASSERT_TRUE(sim_.Start().has_value());
    // The simulator's address is read only after Start has succeeded, which is why client_ is
    // constructed with an empty one.
    client_.SetBaseURL(sim_.base_url());
  }

  // Logs in with the demo account for tests that need a live token. It then drops the recorded
  // login, so that a later OnlyRequest() counts just the call under test. A failed login is
  // reported by EXPECT, since ASSERT cannot be used in a function that returns a value, and yields
  // an empty token.
  std::string LoginToken() {
    auto reply =
        client_.Login(std::string(factorysim::kDemoUser), std::string(factorysim::kDemoPassword));
    EXPECT_TRUE(reply.has_value());
    sim_.ClearRequests();
    return reply ? reply->Data.Token : std::string();
  }

  // Checks that exactly one request reached the simulator and returns it. The count check does not
  // stop the test, so an empty list gives a blank record instead of calling front() on an empty
  // vector. After several calls, clear the requests first or the count fails.
  RecordedRequest OnlyRequest() {
    auto requests = sim_.Requests();
    EXPECT_EQ(requests.size(), 1U);
    return requests.empty() ? RecordedRequest{} : requests.front();
  }

  factorysim::Server sim_;
  // Members are destroyed in reverse order, so the client goes before the simulator it talks to.
  Client client_{"", kShortTimeout};
};

TEST_F(FactoryClientTest, LoginSendsCompactCredentialsWithJsonHeaders) {
  auto reply = client_.Login("demo", "demo123");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Code, 200);
  EXPECT_EQ(reply->Data.UserInfo.Name, "demo");
  EXPECT_GT(reply->Data.UserInfo.Id, 0);
  // The simulator itself is asked about the token, which proves that the decoded text is the one
  // it issued and not merely some non-empty string.
  EXPECT_TRUE(sim_.IsTokenValid(reply->Data.Token));

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/client/user/login");
  EXPECT_EQ(req.body, R"({"username":"demo","password":"demo123"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "quorvels/1.0");
  // std::nullopt means that the header is absent, which is different from a Token header with an
  // empty value.
  EXPECT_EQ(req.header("Token"), std::nullopt);
}

TEST_F(FactoryClientTest, LoginEscapesCredentialsAsJsonStrings) {
  ASSERT_TRUE(client_.Login("a\"b\\c", "密码 1").has_value());
  EXPECT_EQ(OnlyRequest().body, R"({"username":"a\"b\\c","password":"密码 1"})");
}

// Wrong credentials still give a result that holds a value: the error side is for calls that got
// no decodable reply. A caller must therefore compare Code with 200 before using the token, which
// is empty here.
TEST_F(FactoryClientTest, RejectedLoginIsAReplyForTheCallerToJudge) {
  auto reply = client_.Login("demo", "wrong");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Code, 401);
  EXPECT_EQ(reply->Msg, "用户名或密码错误");
  EXPECT_TRUE(reply->Data.Token.empty());
}

// CheckLogin returns a LoginCheck, not a value-or-error result: valid(), rejected() and failed()
// tell the outcome, with the decoded reply and the error text beside it.
TEST_F(FactoryClientTest, CheckLoginSendsOnlyTheTokenHeader) {
  const std::string token = LoginToken();
  auto reply = client_.CheckLogin(token);
  ASSERT_TRUE(reply.valid()) << reply.error.message;
  EXPECT_EQ(reply.reply.Code, 200);
  EXPECT_EQ(reply.reply.Data.UserInfo.Name, "demo");

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/client/user/checkLogin");
  EXPECT_EQ(req.header("Token"), token);
  // Unlike Login, this call has no body, and the three JSON headers are expected to be absent
  // altogether.
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);
  EXPECT_EQ(req.header("Accept"), std::nullopt);
  EXPECT_EQ(req.header("User-Agent"), std::nullopt);
  EXPECT_EQ(req.body, "");
}

// What goes over the wire, line by line: only the call's own headers, in order,
// plus Host and Content-Length; nothing of the transport's own defaults.
TEST(FactoryClientWireTest, EachCallSendsExactlyItsHeadersInOrder) {
  // One call and the exact bytes expected from it. The headers leave out Host and Content-Length,
  // because the first depends on the port picked at run time and the second is worked out from the
  // body.
  struct Case {
    std::string name;
    std::function<void(Client&)> call;
    std::string request_line;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<std::string> json_headers = {
      "Content-Type: application/json", "Accept: application/json", "User-Agent: quorvels/1.0"};
  // Works on a copy of the common headers and puts Token last. The position matters, because the
  // lists are later compared as vectors, element by element.
  auto with_token = [&](std::string token) {
    auto h = json_headers;
    h.push_back("Token: " + token);
    return h;
  };
  // The empty-token row expects the header line to be sent all the same, as "Token:" with nothing
  // after the colon. The hello row expects no header of its own at all.
  const std::vector<Case> cases = {
      {"login", [](Client& c) { (void)c.Login("u", "p"); }, "POST /client/user/login HTTP/1.1",
       json_headers, R"({"username":"u","password":"p"})"},
      {"check",
       [](Client& c) { (void)c.CheckLogin("tok"); },
       "GET /client/user/checkLogin HTTP/1.1",
       {"Token: tok"},
       ""},
      {"check with empty token",
       [](Client& c) { (void)c.CheckLogin(""); },
       "GET /client/user/checkLogin HTTP/1.1",
       {"Token:"},
       ""},
      {"list", [](Client& c) { (void)c.GetOrderList("tok", "2024-01-02", "2024-01-03"); },
       "POST /client/order/getList HTTP/1.1", with_token("tok"),
       R"({"start_time":"2024-01-02","end_time":"2024-01-03"})"},
      {"logout",
       [](Client& c) { (void)c.Logout("tok"); },
       "POST /client/user/logout HTTP/1.1",
       {"Token: tok"},
       ""},
      {"hello", [](Client& c) { (void)c.Hello(); }, "POST /client/user/hello HTTP/1.1", {}, ""},
      {"downLog",
       [](Client& c) {
         // SendDownLog is a free function that takes its own transport, so the row borrows only
         // the base address from the client in order to reach the same capture server.
         support::HttpClient http;
         SendDownLog(http, c.BaseURL(), 42, "tok");
       },
       "POST /client/order/downLog HTTP/1.1", with_token("tok"), R"({"fdid":"42"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A RawCapture answers a single request, so every row gets a new one. The declared length 12
    // is the size of {"code":200}, which lets the client finish reading without waiting for more.
    testing::RawCapture server(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
        "Connection: close\r\n\r\n{\"code\":200}");
    Client client("http://127.0.0.1:" + std::to_string(server.port()), kShortTimeout);
    c.call(client);
    // Blocks until the capture thread has the whole request, or for 10 s at most. If nothing
    // arrived the text is empty, and the assertion on the blank line below ends the test.
    const std::string raw = server.Request();
    const auto head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << raw;
    std::vector<std::string> lines;
    // Splits the head into lines. The last line's own break is the first half of the blank-line
    // marker at head_end, so find always succeeds, and the step of 2 then carries the position
    // past head_end and ends the loop.
    for (std::size_t at = 0; at < head_end;) {
      const auto eol = raw.find("\r\n", at);
      lines.push_back(raw.substr(at, eol - at));
      at = eol + 2;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.request_line);
    std::vector<std::string> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].starts_with("Host: ")) continue;
      // The value must equal the body's size in bytes whenever the header is sent, for example 12
      // for {"fdid":"42"} in the downLog row. It is then left out of the ordered comparison.
      if (lines[i].starts_with("Content-Length: ")) {
        EXPECT_EQ(lines[i], "Content-Length: " + std::to_string(c.body.size()));
        continue;
      }
      headers.push_back(lines[i]);
    }
    EXPECT_EQ(headers, c.headers);
    // The 4 skips the blank-line marker, so the rest of the capture has to be the body and nothing
    // more.
    EXPECT_EQ(raw.substr(head_end + 4), c.body);
  }
}

// Covers the whole path from the simulator's order records through JSON to OrderProduct. Field
// names differ between the two sides, for example take_takaddress arrives as TakeAddress, so a new
// field needs its own comparison in the loop below.
TEST_F(FactoryClientTest, GetOrderListDecodesLinesDownloadBaseAndPickupPoints) {
  const std::string token = LoginToken();
  auto reply = client_.GetOrderList(token, "2024-05-01", "2024-05-02");
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Code, 200);

  // The end date is inclusive: the expected list is the first day's orders followed by the second
  // day's, and the reply must keep that order because the loop compares by index.
  std::vector<factorysim::OrderLine> expected = sim_.OrdersFor("2024-05-01");
  for (const auto& line : sim_.OrdersFor("2024-05-02")) expected.push_back(line);
  ASSERT_EQ(reply->Data.List.size(), expected.size());
  // Without this check a simulator with no orders for these days would let the loop pass without
  // comparing anything.
  ASSERT_FALSE(expected.empty());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const OrderProduct& got = reply->Data.List[i];
    const factorysim::OrderLine& want = expected[i];
    EXPECT_EQ(got.Id, want.id);
    EXPECT_EQ(got.Itemnum, want.itemnum);
    EXPECT_EQ(got.ProjectCount, want.projectcount);
    EXPECT_EQ(got.Itemname, want.itemname);
    EXPECT_EQ(got.ProjectsName, want.projectsname);
    EXPECT_EQ(got.OrderId, want.order_id);
    EXPECT_EQ(got.Sorting, want.sorting);
    EXPECT_EQ(got.Itemsize, want.itemsize);
    EXPECT_EQ(got.Wname, want.wname);
    EXPECT_EQ(got.Wphone, want.wphone);
    EXPECT_EQ(got.Mphone, want.mphone);
    EXPECT_EQ(got.Mname, want.mname);
    EXPECT_EQ(got.Bbname, want.bbname);
    EXPECT_EQ(got.SpShopName, want.sp_shop_name);
    EXPECT_EQ(got.TakeAddress, want.take_takaddress);
    EXPECT_EQ(got.Sheng, want.address_sheng);
    EXPECT_EQ(got.Shi, want.address_shi);
    EXPECT_EQ(got.Qu, want.address_qu);
    EXPECT_EQ(got.Address, want.address);
    EXPECT_EQ(got.Currentfc, want.currentfc);
    EXPECT_EQ(got.Targetdate, want.targetdate);
    EXPECT_EQ(got.Referreddate, want.referreddate);
    EXPECT_EQ(got.Urgent, want.urgent);
  }
  EXPECT_EQ(reply->Data.DownUrl, sim_.down_url());
  const auto points = sim_.PickupPoints();
  // Equal sizes together with a lookup of each key rule out extra pickup points as well as missing
  // ones.
  ASSERT_EQ(reply->Data.TakeAddress.size(), points.size());
  for (const auto& p : points) {
    ASSERT_TRUE(reply->Data.TakeAddress.contains(p.key)) << p.key;
    const TakdAddress& got = reply->Data.TakeAddress.at(p.key);
    // Compares the whole record at once. The braces fill the members by position, so this list
    // must follow the declaration order of TakdAddress.
    EXPECT_EQ(got, (TakdAddress{p.address, p.address_sheng, p.address_shi, p.address_qu,
                                p.address_phone, p.address_name}));
  }

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/client/order/getList");
  EXPECT_EQ(req.body, R"({"start_time":"2024-05-01","end_time":"2024-05-02"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "quorvels/1.0");
  EXPECT_EQ(req.header("Token"), token);
}

TEST_F(FactoryClientTest, LogoutPostsAnEmptyBodyWithTheToken) {
  const std::string token = LoginToken();
  auto reply = client_.Logout(token);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Code, 200);
  // Code 200 alone would only show that a reply came back; asking the simulator proves that the
  // right token reached it and was ended.
  EXPECT_FALSE(sim_.IsTokenValid(token));

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/client/user/logout");
  EXPECT_EQ(req.header("Token"), token);
  EXPECT_EQ(req.header("Content-Type"), std::nullopt);
  EXPECT_EQ(req.body, "");
}

// The version is empty until a Hello succeeds, and a later failure keeps the last known value
// instead of clearing it.
TEST_F(FactoryClientTest, HelloRecordsTheInterfaceVersionOnlyWhenItSucceeds) {
  EXPECT_EQ(client_.Version(), "");
  auto reply = client_.Hello();
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ(reply->Code, 200);
  EXPECT_EQ(reply->Data.Msg, kHelloAnswer);
  EXPECT_EQ(client_.Version(), "3.1.0");

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/client/user/hello");
  for (const char* name : {"Content-Type", "Accept", "User-Agent", "Token"}) {
    EXPECT_EQ(req.header(name), std::nullopt) << name;
  }
  EXPECT_EQ(req.body, "");

  // The fault is set only after the first Hello has been checked, so there is a recorded version
  // which the failing call could have overwritten.
  sim_.SetFault(Fault::kNonJsonBody);
  EXPECT_FALSE(client_.Hello().has_value());
  EXPECT_EQ(client_.Version(), "3.1.0");
}

// The id is 2^53 + 1, the first whole number that a double cannot hold. A detour through floating
// point would turn the final 3 into a 2, so the exact digits prove that the value stays an integer
// until it becomes text.
TEST_F(FactoryClientTest, DownLogSendsTheIdAsJsonText) {
  const std::string token = LoginToken();
  support::HttpClient http;
  SendDownLog(http, sim_.base_url(), 9007199254740993, token);
  const auto calls = sim_.DownLogs();
  ASSERT_EQ(calls.size(), 1U);
  // The kind of JSON value is checked apart from its digits, because a bare number with the same
  // digits would be a different request.
  EXPECT_TRUE(calls[0].fdid_is_string);
  EXPECT_EQ(calls[0].fdid, "9007199254740993");
  EXPECT_EQ(calls[0].token, token);
  EXPECT_EQ(calls[0].body, R"({"fdid":"9007199254740993"})");

  const RecordedRequest req = OnlyRequest();
  EXPECT_EQ(req.path, "/client/order/downLog");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("User-Agent"), "quorvels/1.0");
}

// SendDownLog gives its caller nothing to inspect, so the test passes by returning normally from a
// refused connection, an empty address and a host name containing a space.
TEST(DownLogTest, UnreachableOrMalformedServerReturnsQuietly) {
  support::HttpClientOptions options;
  options.timeout = 2s;
  support::HttpClient http(options);
  SendDownLog(http, kUnreachable, 1, "t");
  SendDownLog(http, "", 1, "t");
  SendDownLog(http, "http://bad host", 1, "t");
}

// The base address and the path are simply put end to end, so a trailing slash shows up as a
// double one. Base addresses should therefore be given without it.
TEST_F(FactoryClientTest, BaseAddressIsJoinedToThePathAsIs) {
  client_.SetBaseURL(sim_.base_url() + "/");
  ASSERT_TRUE(client_.Hello().has_value());
  EXPECT_EQ(OnlyRequest().path, "//client/user/hello");
}

TEST_F(FactoryClientTest, SetBaseURLRedirectsLaterCalls) {
  factorysim::Options options;
  // A version unlike the fixture simulator's 3.1.0 reveals which of the two servers answered.
  options.version = "9.9.9";
  factorysim::Server other(options);
  ASSERT_TRUE(other.Start().has_value());
  client_.SetBaseURL(other.base_url());
  EXPECT_EQ(client_.BaseURL(), other.base_url());
  ASSERT_TRUE(client_.Hello().has_value());
  EXPECT_EQ(client_.Version(), "9.9.9");
  // The fixture's simulator is still running, so its empty list shows that the new address
  // replaced the old one and is not used in addition to it.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(FactoryClientTest, AddressWithoutSchemeFailsBeforeAnythingIsSent) {
  for (const std::string& base : {std::string(), "127.0.0.1:" + std::to_string(sim_.port())}) {
    SCOPED_TRACE(base);
    client_.SetBaseURL(base);
    auto login = client_.Login("demo", "demo123");
    // Login words this as a sending failure and quotes the joined URL, which for the empty base is
    // just the path. Addresses that do not parse get a different text, as the next test shows.
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(
        login.error().message.starts_with("发送请求失败 [" + base + "/client/user/login]: "))
        << login.error().message;
    EXPECT_TRUE(client_.CheckLogin("t").failed());
    EXPECT_FALSE(client_.GetOrderList("t", "2024-05-01", "2024-05-01").has_value());
    EXPECT_FALSE(client_.Logout("t").has_value());
    EXPECT_FALSE(client_.Hello().has_value());
  }
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(FactoryClientTest, AddressThatDoesNotParseFailsToBuildTheRequest) {
  // A port that is no number, a space in the host and an unclosed IPv6 bracket: each has a scheme
  // but cannot be parsed as a URL.
  for (const char* base : {"http://127.0.0.1:%zz", "http://bad host", "http://[::1"}) {
    SCOPED_TRACE(base);
    client_.SetBaseURL(base);
    auto login = client_.Login("demo", "demo123");
    ASSERT_FALSE(login.has_value());
    EXPECT_TRUE(login.error().message.starts_with("创建请求失败: ")) << login.error().message;
    auto check = client_.CheckLogin("t");
    ASSERT_TRUE(check.failed());
    // Only Login puts its own wording in front of this failure; CheckLogin must fail without that
    // prefix.
    EXPECT_FALSE(check.error.message.starts_with("创建请求失败")) << check.error.message;
  }
}

TEST_F(FactoryClientTest, UnreachableServerIsASendingFailure) {
  const std::string base(kUnreachable);
  client_.SetBaseURL(base);
  auto login = client_.Login("demo", "demo123");
  ASSERT_FALSE(login.has_value());
  // The prefix is removed from Login's message to obtain the transport's own text. That text is
  // then cut before the address, leaving a part which the other calls' messages must start with,
  // so the test needs no fixed wording from the platform.
  const std::string prefix = "发送请求失败 [" + base + "/client/user/login]: ";
  ASSERT_TRUE(login.error().message.starts_with(prefix)) << login.error().message;
  const std::string cause = login.error().message.substr(prefix.size());
  EXPECT_FALSE(cause.empty());

  // The other calls report the transport's own text, without any wording of ours.
  const std::string transport = cause.substr(0, cause.find("127.0.0.1"));
  auto check = client_.CheckLogin("t");
  ASSERT_TRUE(check.failed());
  EXPECT_TRUE(check.error.message.starts_with(transport)) << check.error.message;
  auto list = client_.GetOrderList("t", "2024-05-01", "2024-05-01");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message.starts_with(transport)) << list.error().message;
}

// For calls other than CheckLogin a 500 status is no error as long as the body decodes: the caller
// gets the reply and finds the failure in Code.
TEST_F(FactoryClientTest, ServerErrorWithJsonBodyIsADecodedReply) {
  const std::string token = LoginToken();
  // Set after LoginToken, since the fault applies to logins too and would leave the test without a
  // token.
  sim_.SetFault(Fault::kServerError);
  auto login = client_.Login("demo", "demo123");
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->Code, 500);
  EXPECT_EQ(login->Msg, "服务器内部错误");
  // The login check alone judges the status: a server error is no verdict.
  EXPECT_TRUE(client_.CheckLogin(token).failed());
  auto list = client_.GetOrderList(token, "2024-05-01", "2024-05-01");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Code, 500);
  EXPECT_TRUE(list->Data.List.empty());
  auto logout = client_.Logout(token);
  ASSERT_TRUE(logout.has_value());
  EXPECT_EQ(logout->Code, 500);
  auto hello = client_.Hello();
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->Code, 500);
  // Hello did return a decoded reply, but one with code 500, and that must not record a version.
  EXPECT_EQ(client_.Version(), "");
}

// Bodies that are not the reply record: Login names the status and the whole
// body, GetOrderList is the body itself, the other calls give the decoder's text.
TEST_F(FactoryClientTest, UndecodableRepliesFailWithTheirDocumentedTexts) {
  struct Case {
    Fault fault;
    int status;
    bool list_fails_with_body;
  };
  const std::string token = LoginToken();
  for (const Case& c :
       {Case{Fault::kHtmlErrorPage, 502, true}, Case{Fault::kNonJsonBody, 200, true}}) {
    SCOPED_TRACE(std::string(factorysim::FaultName(c.fault)));
    // Removes the previous round's fault, so each row is judged on its own.
    sim_.ClearFaults();
    sim_.SetFault(c.fault);
    // Fetches the faulty body with a bare transport call, so the expected messages are built from
    // what the simulator really sends and need not repeat its text here.
    support::HttpRequest probe;
    probe.method = "POST";
    probe.url = sim_.base_url() + "/client/user/hello";
    auto raw = support::HttpClient().Send(probe);
    ASSERT_TRUE(raw.has_value());
    const std::string body = raw->body;

    auto login = client_.Login("demo", "demo123");
    ASSERT_FALSE(login.has_value());
    const std::string prefix =
        "解析响应失败 (状态码: " + std::to_string(c.status) + ", 响应内容: " + body + "): ";
    EXPECT_TRUE(login.error().message.starts_with(prefix)) << login.error().message;
    // Something must follow the prefix, namely the reason why decoding failed.
    EXPECT_GT(login.error().message.size(), prefix.size());

    auto list = client_.GetOrderList(token, "2024-05-01", "2024-05-01");
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message, body);

    auto check = client_.CheckLogin(token);
    auto logout = client_.Logout(token);
    auto hello = client_.Hello();
    ASSERT_TRUE(check.failed());
    ASSERT_FALSE(logout.has_value());
    ASSERT_FALSE(hello.has_value());
    // CheckLogin is left out because it words its failures itself, with the status in them.
    for (const Error& e : {logout.error(), hello.error()}) {
      EXPECT_TRUE(e.message.starts_with("json: ")) << e.message;
    }
  }
}

// One member of the wrong type makes the whole reply fail; no partly filled record is handed out.
TEST_F(FactoryClientTest, WrongJsonTypesFailTheWholeReply) {
  const std::string token = LoginToken();
  // The fault turns order ids into texts, so a day without orders would have no id to get wrong.
  ASSERT_FALSE(sim_.OrdersFor("2024-05-01").empty());
  sim_.SetFault(Fault::kWrongType);  // order ids as texts, other codes as texts
  auto list = client_.GetOrderList(token, "2024-05-01", "2024-05-01");
  ASSERT_FALSE(list.has_value());
  // The list's error message is the response body itself, so it begins with the opening brace and
  // contains the id in quotes.
  EXPECT_TRUE(list.error().message.starts_with("{")) << list.error().message;
  EXPECT_NE(list.error().message.find("\"id\":\""), std::string::npos);
  auto login = client_.Login("demo", "demo123");
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().message.starts_with("解析响应失败 (状态码: 200, 响应内容: {"));
  EXPECT_TRUE(client_.CheckLogin(token).failed());
  EXPECT_FALSE(client_.Logout(token).has_value());
  EXPECT_FALSE(client_.Hello().has_value());
  EXPECT_EQ(client_.Version(), "");

  // The fault has to go before the new login, which would otherwise fail to decode like the one
  // above.
  sim_.ClearFaults();
  const std::string fresh = LoginToken();  // the logout above ended the first one
  // An empty array where an object of pickup points is expected is a type error too, and is not
  // read as an empty map.
  sim_.SetFault(Fault::kTakeAddressArray);
  list = client_.GetOrderList(fresh, "2024-05-01", "2024-05-01");
  ASSERT_FALSE(list.has_value());
  EXPECT_NE(list.error().message.find(R"("take_address":[])"), std::string::npos)
      << list.error().message;
}

// An expired token is an answer from the server, so CheckLogin reports it as rejected and not as
// failed, and GetOrderList returns it as a normal reply with code 401.
TEST_F(FactoryClientTest, ExpiredTokenIsAReplyWithItsCode) {
  const std::string token = LoginToken();
  sim_.SetFault(Fault::kExpiredToken);
  auto check = client_.CheckLogin(token);
  ASSERT_TRUE(check.rejected()) << check.error.message;
  EXPECT_EQ(check.reply.Code, 401);
  EXPECT_EQ(check.reply.Data.UserInfo.Name, "");
  auto list = client_.GetOrderList(token, "2024-05-01", "2024-05-01");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->Code, 401);
}

TEST_F(FactoryClientTest, SlowRepliesEndAtTheTimeOut) {
  // The delay is far longer than the client's 1.5 s, so a call that ends early can only have been
  // ended by its own time-out.
  sim_.SetSlowDelay(10s);
  sim_.SetFault(Fault::kSlowReply);
  const auto start = std::chrono::steady_clock::now();
  auto login = client_.Login("demo", "demo123");
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().message.starts_with("发送请求失败 [" + sim_.base_url() +
                                                "/client/user/login]: "))
      << login.error().message;
  EXPECT_TRUE(client_.CheckLogin("t").failed());
  EXPECT_FALSE(client_.GetOrderList("t", "2024-05-01", "2024-05-01").has_value());
  EXPECT_FALSE(client_.Logout("t").has_value());
  EXPECT_FALSE(client_.Hello().has_value());
  // Five calls, each bounded by the client's time-out, none by the server's delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5 * kShortTimeout + 3s);
}

TEST_F(FactoryClientTest, StatusIsIgnoredAndOnlyTheFirstValueIsReadWhereSaid) {
  const std::string token = LoginToken();
  const std::string check =
      R"({"code":200,"msg":"ok","data":{"user_info":{"id":7,"username":"li"}}})";
  // The text after the object is not JSON, yet the check must be valid, because decoding stops at
  // the end of the first value.
  sim_.SetRawReply("/client/user/checkLogin", 200, "application/json", check + "\n<html>tail");
  // Tests two rules at once: the 500 status is ignored, and of the two objects only the first
  // counts, so the code is 200 and not 1.
  sim_.SetRawReply("/client/user/logout", 500, "application/json", R"({"code":200} {"code":1})");
  sim_.SetRawReply("/client/user/hello", 200, "application/json",
                   R"({"code":200,"data":{"msg":"hello","version":"2.0"}}garbage)");
  // The same object that CheckLogin accepts with a tail is served to Login with " x" behind it, so
  // only the way of reading differs.
  sim_.SetRawReply("/client/user/login", 200, "application/json", check + " x");

  auto checked = client_.CheckLogin(token);
  ASSERT_TRUE(checked.valid()) << checked.error.message;
  EXPECT_EQ(checked.reply.Data.UserInfo.Id, 7);
  EXPECT_EQ(checked.reply.Data.UserInfo.Name, "li");
  auto logout = client_.Logout(token);
  ASSERT_TRUE(logout.has_value()) << logout.error().message;
  EXPECT_EQ(logout->Code, 200);
  ASSERT_TRUE(client_.Hello().has_value());
  EXPECT_EQ(client_.Version(), "2.0");
  // Login and the order list read the whole body: trailing text is a syntax error.
  auto login = client_.Login("demo", "demo123");
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(
      login.error().message.starts_with("解析响应失败 (状态码: 200, 响应内容: " + check + " x): "))
      << login.error().message;
}

// Only a decoded reply with a 2xx, 401 or 403 status is the factory system's
// word on the token; whatever a gateway or an overloaded server answers is a
// failed check, which must never cost the workshop its login.
TEST_F(FactoryClientTest, LoginCheckTellsAVerdictFromAHiccup) {
  using enum LoginCheckOutcome;
  struct Case {
    const char* name;
    int status;  // 0: the case sets up its own failure
    const char* content_type;
    std::string body;
    LoginCheckOutcome want;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // The rows at the edges show the rule. A 2xx status with a decoded code other than 200 is a
  // rejection, even 202 with code 500. A 401 carrying code 200, a 403 with an HTML body and a 200
  // without any code settle nothing and count as failed checks.
  const Case cases[] = {
      {"500 with a JSON code", 500, "application/json", R"({"code":500,"msg":"服务器内部错误"})",
       kCheckFailed},
      {"502 gateway page", 502, "text/html", html, kCheckFailed},
      {"503 JSON", 503, "application/json", R"({"code":503,"msg":"Service Unavailable"})",
       kCheckFailed},
      {"429 rate limit", 429, "application/json", R"({"code":429,"msg":"Too Many Requests"})",
       kCheckFailed},
      {"408 request time-out", 408, "application/json", R"({"code":408})", kCheckFailed},
      {"404 wrong address", 404, "application/json", R"({"code":404})", kCheckFailed},
      {"200 not JSON", 200, "text/plain", "upstream connect error", kCheckFailed},
      {"200 JSON without a code", 200, "application/json", R"({"status":"ok"})", kCheckFailed},
      {"200 null", 200, "application/json", "null", kCheckFailed},
      {"403 HTML from a firewall", 403, "text/html", html, kCheckFailed},
      {"401 with code 200 contradicts itself", 401, "application/json", R"({"code":200})",
       kCheckFailed},
      {"200 code 401", 200, "application/json", R"({"code":401,"msg":"登录已过期，请重新登录"})",
       kRejected},
      {"401 code 401", 401, "application/json", R"({"code":401,"msg":"未登录"})", kRejected},
      {"403 code 403", 403, "application/json", R"({"code":403,"msg":"账号已停用"})", kRejected},
      {"202 code 500", 202, "application/json", R"({"code":500})", kRejected},
      {"200 code 200", 200, "application/json",
       R"({"code":200,"data":{"user_info":{"id":3,"username":"li"}}})", kValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply for the check path on each round, so the token "tok" need not be one that
    // the simulator knows.
    sim_.SetRawReply(std::string(kCheckLoginPath), c.status, c.content_type, c.body);
    const LoginCheck check = client_.CheckLogin("tok");
    EXPECT_EQ(check.outcome, c.want) << check.error.message;
    // The status is kept for every outcome, failures included, once a response has arrived.
    EXPECT_EQ(check.status, c.status);
    if (c.want == kCheckFailed) {
      // The log names the status, so a reader can tell a gateway from the factory.
      EXPECT_NE(check.error.message.find("状态码: " + std::to_string(c.status)), std::string::npos)
          << check.error.message;
    }
    if (c.want == kValid) {
      EXPECT_EQ(check.reply.Data.UserInfo.Name, "li");
    }
  }
  // Drops the last row's fixed reply before the two cases that must get no reply at all.
  sim_.ClearRawReplies();

  // No reply at all: a stalled server past the time-out, and nobody listening.
  sim_.SetSlowDelay(10s);
  sim_.SetFault(Fault::kSlowReply);
  LoginCheck stalled = client_.CheckLogin("tok");
  EXPECT_TRUE(stalled.failed());
  // Status 0 stands for no response, which sets a stalled server apart from one that answered with
  // an error.
  EXPECT_EQ(stalled.status, 0);
  EXPECT_FALSE(stalled.error.message.empty());
  sim_.ClearFaults();
  client_.SetBaseURL(std::string(kUnreachable));
  LoginCheck refused = client_.CheckLogin("tok");
  EXPECT_TRUE(refused.failed());
  EXPECT_FALSE(refused.error.message.empty());
}

// Calls the judging function directly with a status and a body, without a server. A page of
// 100,000 characters must give a message under 1,000, so an error page cannot flood the log.
TEST(LoginCheckJudgeTest, LongBodiesAreQuotedShort) {
  const std::string page(100'000, 'x');
  const LoginCheck check = JudgeLoginCheckReply(502, page);
  EXPECT_TRUE(check.failed());
  EXPECT_LT(check.error.message.size(), 1'000U);
}

// Besides the letter case, the body holds two more things the decoder must tolerate: a null wname,
// which becomes an empty string, and the unknown member "extra", which is skipped.
TEST_F(FactoryClientTest, OrderListMemberNamesMatchInAnyLetterCase) {
  sim_.SetRawReply(
      "/client/order/getList", 200, "application/json",
      R"({"CODE":200,"Data":{"LIST":[{"ID":5,"urgent":1,"ORDERID":"A1","wname":null}],)"
      R"("Down_Url":"http://d","TAKE_ADDRESS":{"k":{"Address_Name":"王"}},"extra":[1]}})");
  auto list = client_.GetOrderList("t", "2024-05-01", "2024-05-01");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_EQ(list->Code, 200);
  ASSERT_EQ(list->Data.List.size(), 1U);
  EXPECT_EQ(list->Data.List[0].Id, 5);
  EXPECT_EQ(list->Data.List[0].Urgent, 1);
  EXPECT_EQ(list->Data.List[0].OrderId, "A1");
  EXPECT_EQ(list->Data.List[0].Wname, "");
  EXPECT_EQ(list->Data.DownUrl, "http://d");
  EXPECT_EQ(list->Data.TakeAddress.at("k").AddressName, "王");
}

// A reply whose head arrives but whose body is cut short fails while reading.
TEST(FactoryClientReadTest, BodyCutShortIsAReadingFailure) {
  httplib::Server server;
  server.Post("/client/user/login", [](const httplib::Request&, httplib::Response& res) {
    // Promises 100 bytes but writes only the 12 of {"code":200, so the client receives a complete
    // head and then loses the connection in the middle of the body.
    res.set_content_provider(100, "application/json",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(R"({"code":200,)", 12);
                               return false;  // closes the connection with 88 bytes still owed
                             });
  });
  // Binding comes before the thread starts, so the port is already known here while the thread
  // only has to accept connections.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::jthread serving([&server] { server.listen_after_bind(); });
  ASSERT_TRUE(testing::WaitFor([&] { return server.is_running(); }));

  Client client("http://127.0.0.1:" + std::to_string(port), kShortTimeout);
  auto login = client.Login("demo", "demo123");
  // Must come before the assertions below: a failing ASSERT returns at once, and the jthread's
  // destructor would then wait for a server that is still listening.
  server.stop();
  ASSERT_FALSE(login.has_value());
  EXPECT_TRUE(login.error().message.starts_with("读取响应失败: ")) << login.error().message;
}

// Six threads call Hello while another keeps switching the base address between two servers. Each
// call must reach one server or the other with an intact address.
TEST_F(FactoryClientTest, ConcurrentCallsWhileTheBaseAddressChanges) {
  factorysim::Server other;
  ASSERT_TRUE(other.Start().has_value());
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::jthread switcher([&] {
    // Even rounds select the second server and odd rounds the fixture's own, without pause, so
    // that switches fall in the middle of calls.
    for (int i = 0; !done; ++i) client_.SetBaseURL(i % 2 == 0 ? other.base_url() : sim_.base_url());
  });
  {
    // The inner scope ends by joining all callers, so the failure and request counts below are
    // final when they are read.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 6; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          auto reply = client_.Hello();
          if (!reply || reply->Code != 200 || client_.Version().empty()) ++failures;
        }
      });
    }
  }
  // Has to be set before the test returns, because the switcher's destructor joins a loop which
  // ends only on this flag.
  done = true;
  EXPECT_EQ(failures.load(), 0);
  // 6 threads times 15 calls make 90 requests; the split between the servers is left to chance,
  // but the sum shows that none was lost or sent twice.
  EXPECT_EQ(sim_.Requests().size() + other.Requests().size(), 90U);
}

}  // namespace
}  // namespace quorvel::factory
