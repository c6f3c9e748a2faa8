// The launch key and the browser's sign-in: who the console admits, what it
// answers the others, and the key file.
#include "console/sign_in.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "console/sign_in_client.h"
#include "console_fixture.h"
#include "platform/tray.h"
#include "testing/fake_clock.h"

namespace quorvel::console {
namespace {

// What the refusal page tells a person to do: the tray menu where there is one
// (Windows), the command that prints a sign-in link elsewhere.
const char* const kHowToGetIn = platform::kTrayHasMenu ? "程序图标" : "quorvels console-url";

using json = nlohmann::json;

// Runs a real console on a local port with a clock the test moves by hand. The tests act as the
// browser: MintCode gets a code straight from the console, Send carries it over HTTP, and
// CookiePair turns the answer into the header for the next request.
class SignInTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // Has to come before StartConsole, so that the console starts on the fake clock. fake_ stays
    // with the fixture as the handle that moves the time.
    clock_ = fake_;
    // A fixed body lets the tests tell that the page itself was served, not merely that some
    // answer came with status 200.
    routes_.settings = [](const httplib::Request&, httplib::Response& res) {
      res.set_content("settings page", "text/html");
    };
    StartConsole();
    // Known only once the console runs. It is kept as text because the session cookie's name ends
    // in it.
    port_ = std::to_string(console_->port());
  }

  /// A code minted by the running console (what a tray click opens).
  std::string MintCode() {
    auto link = console_->SignInLink("/downloads");
    EXPECT_TRUE(link);
    // Skips the five characters of "code=", then cuts at the next '&': from
    // "code=abc&next=/downloads" this leaves "abc". With no '&' after it, the rest of the link is
    // taken.
    const auto at = link->find("code=") + 5;
    return link->substr(at, link->find('&', at) - at);
  }
  /// The Set-Cookie value's "name=value" part.
  static std::string CookiePair(const httplib::Response& res) {
    // Drops the attributes: "n=v; Path=/; HttpOnly" becomes "n=v", the form a browser sends back
    // in its Cookie header.
    const std::string set = res.get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
  }
  // Makes a new client for each request, so no cookie or key carries over from an earlier one;
  // what is sent is what the caller lists. The client does not follow redirects by default, which
  // is why the tests can look at the 303 and its Location.
  httplib::Result Send(const std::string& method, const std::string& path,
                       httplib::Headers headers) {
    httplib::Client bare("127.0.0.1", console_->port());
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.headers = std::move(headers);
    return bare.send(req);
  }

  std::shared_ptr<testing::FakeClock> fake_ = std::make_shared<testing::FakeClock>();
  std::string port_;
};

TEST_F(SignInTest, AdmitsOnlyTheKeyOrTheSessionAndTellsTheOthersHowToGetIn) {
  // A session of this console, taken the way a browser takes it.
  auto signed_in = Send("GET", "/sign-in?code=" + MintCode() + "&next=/downloads", {});
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 303);
  const std::string session = CookiePair(*signed_in);
  // The bare value, without the cookie's name, so that a case below can offer it under another
  // port's name.
  const std::string value = session.substr(session.find('=') + 1);
  const std::string script = "XMLHttpRequest";

  struct Case {
    std::string name;
    httplib::Headers credentials;
    bool admitted;
  };
  // Most refused rows change one thing about a credential that would be admitted: the scheme, the
  // place it is sent in, the port in the cookie's name, or the value. The 64-character fakes are
  // as long as a real key, so length alone does not give them away.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"a wrong key", {{"Authorization", "Bearer " + std::string(64, '0')}}, false},
      {"the key under another scheme",
       {{"Authorization", "Basic " + console_->launch_key()}},
       false},
      {"the key as a cookie",
       {{"Cookie", "quorvel_session_" + port_ + "=" + console_->launch_key()}},
       false},
      {"another port's cookie", {{"Cookie", "quorvel_session_1=" + value}}, false},
      {"a made-up session",
       {{"Cookie", "quorvel_session_" + port_ + "=" + std::string(64, 'a')}},
       false},
      {"the launch key", {{"Authorization", "Bearer " + console_->launch_key()}}, true},
      {"the key, scheme in any case",
       {{"Authorization", "bearer " + console_->launch_key()}},
       true},
      {"the session among others", {{"Cookie", "a=1; " + session + "; b=2"}}, true},
  };
  for (const auto& c : cases) {
    // The same credentials go out twice: as a page visit, which is refused with HTML for a person,
    // and with the script header added, which is refused with JSON for the page's code.
    httplib::Headers page = c.credentials;
    auto shown = Send("GET", "/settings", page);
    httplib::Headers call = c.credentials;
    call.emplace("X-Requested-With", script);
    auto listed = Send("GET", "/api/downloads", call);
    ASSERT_TRUE(shown && listed) << c.name;
    if (c.admitted) {
      EXPECT_EQ(shown->status, 200) << c.name;
      EXPECT_EQ(shown->body, "settings page") << c.name;
      EXPECT_EQ(listed->status, 200) << c.name;
      continue;
    }
    EXPECT_EQ(shown->status, 401) << c.name;
    EXPECT_EQ(shown->get_header_value("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_NE(shown->body.find(kHowToGetIn), std::string::npos) << c.name;
    EXPECT_EQ(listed->status, 401) << c.name;
    const auto body = json::parse(listed->body);
    EXPECT_TRUE(body.at("error").is_string()) << c.name;
    // The refusal holds the error text and no other field.
    EXPECT_EQ(body.size(), 1U) << c.name;
  }
}

TEST_F(SignInTest, ACodeSignsInOnceWithinItsMinute) {
  const std::string code = MintCode();
  // The escaped next value is decoded before use, so the Location below has plain slashes.
  auto first = Send("GET", "/sign-in?code=" + code + "&next=%2Fdownloads", {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/downloads");  // the code is not carried on
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-store");
  const std::string set = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("quorvel_session_" + port_ + "=")) << set;
  EXPECT_NE(set.find("; Path=/"), std::string::npos) << set;
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos) << set;
  EXPECT_EQ(set.find("Expires"), std::string::npos) << set;  // ends with the browser session
  EXPECT_EQ(set.find(console_->launch_key()), std::string::npos) << "the cookie is not the key";

  // Used twice, expired, or never minted: the page that says how to get in.
  const std::string late = MintCode();
  // At 61 seconds the late code is just past its minute. The fresh one is minted only now, so its
  // own minute starts here.
  fake_->Advance(std::chrono::seconds(61));
  const std::string fresh = MintCode();
  // Now late is 120 seconds old and fresh is 59, one second inside its limit. The refusals and the
  // success below therefore happen at the same moment on the clock.
  fake_->Advance(std::chrono::seconds(59));
  // In order: already redeemed, expired, the right length but never minted, and empty. None may
  // set a cookie, or a refused link would still sign the browser in.
  for (const std::string& used : {code, late, std::string(32, 'f'), std::string()}) {
    auto again = Send("GET", "/sign-in?code=" + used + "&next=/downloads", {});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401) << used;
    EXPECT_FALSE(again->has_header("Set-Cookie")) << used;
    EXPECT_NE(again->body.find(kHowToGetIn), std::string::npos) << used;
  }
  // Has no next parameter, so the sign-in falls back to the login page. It also shows that the
  // four refusals before it did not use up this code.
  auto in_time = Send("GET", "/sign-in?code=" + fresh, {});
  ASSERT_TRUE(in_time);
  EXPECT_EQ(in_time->status, 303);
  EXPECT_EQ(in_time->get_header_value("Location"), "/login");

  // A used link clicked again in a browser that is signed in still gets its page.
  auto signed_in =
      Send("GET", "/sign-in?code=" + code + "&next=/logs", {{"Cookie", CookiePair(*first)}});
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 303);
  EXPECT_EQ(signed_in->get_header_value("Location"), "/logs");
}

TEST_F(SignInTest, RedirectsOnlyToItsOwnPages) {
  struct Case {
    std::string next, location;
  };
  // Each next value is decoded before it is judged. A local path keeps its query. Two leading
  // slashes, or a slash and a backslash, are read by browsers as another host; a line break would
  // add a header to the answer; "downloads" lacks the leading slash. Those fall back to the login
  // page, and the sign-in still succeeds.
  const std::vector<Case> cases = {
      {"%2Fdownloads%3Fstatus%3D1", "/downloads?status=1"}, {"%2F%2Fevil.example%2F", "/login"},
      {"http%3A%2F%2Fevil.example%2F", "/login"},           {"%2F%5Cevil.example", "/login"},
      {"%2Flogs%0D%0ASet-Cookie%3A%20x%3Dy", "/login"},     {"downloads", "/login"},
  };
  for (const auto& c : cases) {
    // A code works once, so each row needs its own.
    auto res = Send("GET", "/sign-in?code=" + MintCode() + "&next=" + c.next, {});
    ASSERT_TRUE(res) << c.next;
    EXPECT_EQ(res->status, 303) << c.next;
    EXPECT_EQ(res->get_header_value("Location"), c.location) << c.next;
  }
}

TEST_F(SignInTest, MintsLinksOnlyForTheKeyAndTheLinksSignIn) {
  const httplib::Headers script = {{"X-Requested-With", "XMLHttpRequest"}};
  // A session is not enough to mint: a page's script could pass the code on.
  auto signed_in = Send("GET", "/sign-in?code=" + MintCode(), {});
  ASSERT_TRUE(signed_in);
  httplib::Client c("127.0.0.1", console_->port());
  auto by_session =
      c.Post("/api/sign-in-link",
             {{"X-Requested-With", "XMLHttpRequest"}, {"Cookie", CookiePair(*signed_in)}}, "",
             "application/x-www-form-urlencoded");
  ASSERT_TRUE(by_session);
  EXPECT_EQ(by_session->status, 401);

  // With the key the request is admitted, so the 400 is about the target. Minting refuses a
  // foreign address outright, where the sign-in page replaces it with its default.
  auto foreign = c.Post("/api/sign-in-link", {{"X-Requested-With", "XMLHttpRequest"}, KeyHeader()},
                        "next=%2F%2Fevil.example", "application/x-www-form-urlencoded");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);

  // What a second copy and `quorvels console-url` do: the key from the file.
  const auto key_file = box_ / "console-key";
  ASSERT_TRUE(WriteLaunchKey(key_file, console_->launch_key()));
  auto link = RequestSignInLink(console_->port(), key_file, "/settings");
  ASSERT_TRUE(link) << link.error().message;
  const std::string prefix = "http://127.0.0.1:" + port_ + "/sign-in?code=";
  ASSERT_TRUE(link->starts_with(prefix)) << *link;
  EXPECT_TRUE(link->ends_with("&next=/settings")) << *link;
  // Cuts the link down to its path and query. With port 8080 the prefix is 35 characters, 14 of
  // them "/sign-in?code=", so the cut is at 21, where the path begins.
  auto landed = Send("GET", link->substr(prefix.size() - std::string("/sign-in?code=").size()), {});
  ASSERT_TRUE(landed);
  EXPECT_EQ(landed->status, 303);
  EXPECT_EQ(landed->get_header_value("Location"), "/settings");

  // A key of another start is refused, and the error does not show it.
  ASSERT_TRUE(WriteLaunchKey(key_file, std::string(64, '7')));
  auto stale = RequestSignInLink(console_->port(), key_file, "/login");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().message.find("401"), std::string::npos) << stale.error().message;
  EXPECT_EQ(stale.error().message.find(std::string(64, '7')), std::string::npos);
}

TEST_F(SignInTest, StaticFilesHealthAndTheGuardsRefusalsComeWithoutASession) {
  for (const char* path : {"/static/icon.ico", "/health"}) {
    auto res = Send("GET", path, {});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }
  // Another site's request is refused as before, key or none.
  auto foreign = Send("GET", "/api/downloads", {{"Origin", "http://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // Neither the key nor a code reaches the log.
  (void)MintCode();
  EXPECT_EQ(LogText().find(console_->launch_key()), std::string::npos);
}

TEST(SignInStore, KeepsABoundedNumberOfCodesForgettingTheOldest) {
  auto clock = std::make_shared<testing::FakeClock>();
  // A limit of three keeps the test short; the fourth code minted below is the first to exceed it.
  auto sign_in = SignIn::Create({.launch_key = "k", .port = 1, .clock = clock, .max_codes = 3});
  ASSERT_TRUE(sign_in);
  std::vector<std::string> codes;
  for (int i = 0; i < 4; ++i) codes.push_back(*(*sign_in)->MintCode());
  EXPECT_EQ(codes[0].size(), 32U);  // 128 bits
  // Four codes against a limit of three: minting codes[3] pushed out codes[0], while codes[1] and
  // codes[3] still work. The last line redeems codes[3] again to show that success uses a code up.
  EXPECT_FALSE((*sign_in)->Redeem(codes[0]));
  EXPECT_TRUE((*sign_in)->Redeem(codes[1]));
  EXPECT_TRUE((*sign_in)->Redeem(codes[3]));
  EXPECT_FALSE((*sign_in)->Redeem(codes[3]));
}

TEST(LaunchKeyFile, IsTheOwnersOnlyAndReplacesTheLastStartsKey) {
  testing::Sandbox box;
  const auto file = box / "console-key";
  auto key = NewLaunchKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64U);
  EXPECT_NE(*key, *NewLaunchKey());
  // A key file and a temporary file left readable by an older start.
  testing::WriteFile(file, "old");
  testing::WriteFile(box / "console-key.tmp", "");
  // Readable by everyone. Writing into an existing file keeps its mode, so a leftover like this
  // could pass its wide permissions on to the new key file.
  std::filesystem::permissions(box / "console-key.tmp", std::filesystem::perms(0644));
  ASSERT_TRUE(WriteLaunchKey(file, *key));
  EXPECT_EQ(*ReadLaunchKey(file), *key);
  EXPECT_FALSE(std::filesystem::exists(box / "console-key.tmp"));
#ifndef _WIN32
  // Exactly 0600: the mask drops the special bits and leaves the nine for owner, group and others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // A missing file is reported as a failure, not as an empty key.
  EXPECT_FALSE(ReadLaunchKey(box / "none"));
}

}  // namespace
}  // namespace quorvel::console
