// The login page and the login endpoints: /check-login, /login, /do-login,
// /do-logout.
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "console/internal.h"
#include "download/manager.h"
#include "factory/client.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "logging/logger.h"

namespace quorvel::console {
namespace {

using ordered_json = nlohmann::ordered_json;

// Both texts stay empty unless the body supplies them; HandleDoLogin hands them to the client
// without testing for that.
struct Credentials {
  std::string username;
  std::string password;
};

// Folds only the ASCII letters A to Z, independent of the locale: "UserName" equals "username",
// while other bytes, such as those of UTF-8 characters, must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// The login body: an object whose `username` and `password` (any letter case,
/// the last of several wins) are texts; a missing or null member is empty.
[[nodiscard]] Result<Credentials> DecodeCredentials(const std::string& body) {
  ordered_json doc;
  // The parser throws on malformed text, and an empty body counts as such; the catch turns that
  // into a failed Result, which HandleDoLogin answers with code 100.
  try {
    doc = ordered_json::parse(body);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  Credentials out;
  // A body of just null parses and succeeds with both texts empty.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("not an object");
  for (const auto& [key, value] : doc.items()) {
    std::string* target = nullptr;
    if (EqualsIgnoringCase(key, "username")) target = &out.username;
    if (EqualsIgnoringCase(key, "password")) target = &out.password;
    // Unknown keys are skipped whatever their type. A null leaves an earlier value standing:
    // {"username":"a","USERNAME":null} gives "a", whereas "b" in place of the null gives "b".
    if (target == nullptr || value.is_null()) continue;
    // Tested before get, which throws on any other type and would do so outside the try above.
    if (!value.is_string()) return Fail("member " + key + " is not a text");
    *target = value.get<std::string>();
  }
  return out;
}

// Does nothing while there is no manager yet. An empty token is how HandleDoLogout takes the login
// away from it.
void SetManagerToken(Context& ctx, std::string token) {
  if (!ctx.deps.manager) return;
  if (auto manager = ctx.deps.manager()) manager->SetLoginToken(std::move(token));
}

void SetTrayTitle(Context& ctx, std::string title) {
  if (ctx.deps.set_tray_title) ctx.deps.set_tray_title(std::move(title));
}

ordered_json NotLoggedIn() { return {{"error", "未登录"}}; }

}  // namespace

// Answers with the user's name, 401 for a missing or rejected token, or 503 when the check itself
// failed. The status is assigned after ReplyJson, so it stands whatever that call sets.
void HandleCheckLogin(Context& ctx, const httplib::Request&, httplib::Response& res) {
  const std::string token = ctx.deps.tokens.getLoginToken();
  if (token.empty()) {
    ReplyJson(res, NotLoggedIn());
    res.status = 401;
    return;
  }
  const factory::LoginCheck check = ctx.deps.client.CheckLogin(token);
  if (check.failed()) {
    // No verdict about the token: the page must not claim it is logged out.
    ReplyJson(res, {{"error", "暂时无法验证登录状态"}});
    res.status = 503;
    return;
  }
  // Asked only after failed() has been ruled out; the user data in the reply is read once neither
  // holds.
  if (check.rejected()) {
    ReplyJson(res, NotLoggedIn());
    res.status = 401;
    return;
  }
  ReplyJson(res, {{"user", check.reply.Data.UserInfo.Name}});
}

void HandleLoginPage(Context& ctx, const httplib::Request&, httplib::Response& res) {
  if (ctx.deps.factory_url.Get().empty()) {
    Redirect(res, "/settings");
    return;
  }
  // The name stays empty with no token, a rejected one or a failed check; check_failed lets the
  // page tell the last case from the other two.
  std::string name;
  bool check_failed = false;
  const std::string token = ctx.deps.tokens.getLoginToken();
  if (!token.empty()) {
    const factory::LoginCheck check = ctx.deps.client.CheckLogin(token);
    if (check.failed()) {
      check_failed = true;
      ctx.deps.logger.Info("暂时无法验证登录状态", {logging::ErrorField(check.error)});
    } else if (check.rejected()) {
      ctx.deps.logger.Info("未检测到有效登录凭证，未登录",
                           {{"resp", factory::ToJSON(check.reply)}});
    } else {
      name = check.reply.Data.UserInfo.Name;
    }
  }
  ReplyPage(res, "login",
            {{"LayoutName", "login"},
             {"Version", std::string(kVersion)},
             {"UserName", name},
             {"CheckFailed", check_failed},
             {"LoginLost", ctx.deps.tokens.loginLost()}});
}

void HandleDoLogin(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto credentials = DecodeCredentials(req.body);
  if (!credentials) {
    ReplyJson(res, {{"code", 100}, {"msg", "请求参数错误"}});
    return;
  }
  auto reply = ctx.deps.client.Login(credentials->username, credentials->password);
  if (!reply) {
    ReplyJson(res, {{"code", 100}, {"msg", reply.error().message}});
    return;
  }
  // The client's call can succeed while the login is refused: the refusal is passed on to the page
  // with its own code and message, whereas failures on this side use code 100.
  if (reply->Code != 200) {
    ReplyJson(res, factory::ToJSON(*reply));
    return;
  }
  // Saving comes before the manager and the tray are told, so a failed save leaves both as they
  // were and starts no sync.
  if (auto saved = ctx.deps.tokens.saveLoginToken(reply->Data.Token); !saved) {
    ctx.deps.logger.Error("保存token失败", {logging::ErrorField(saved.error())});
    ReplyJson(res, {{"code", 100}, {"msg", "保存token失败"}});
    return;
  }
  const std::string& name = reply->Data.UserInfo.Name;
  // The token is copied, not moved, because the reply is still read below, and name refers into
  // it.
  SetManagerToken(ctx, reply->Data.Token);
  SetTrayTitle(ctx, intake::LoggedInTitle(name));
  ctx.deps.logger.Info("用户登录成功", {{"user", factory::ToJSON(reply->Data.UserInfo)}});
  // Fetch the orders now rather than at the timer's next tick, minutes away.
  // Whether it starts now or after the running cycle, the reply is the same.
  if (ctx.deps.intake != nullptr) (void)ctx.deps.intake->SyncNow();
  ReplyJson(res, {{"code", 200}, {"msg", "登录成功"}, {"name", name}});
}

void HandleDoLogout(Context& ctx, const httplib::Request&, httplib::Response& res) {
  // The remote logout goes first: if the call fails, the stored token, the manager and the tray
  // keep the login. Only the call's failure counts; the content of a reply that arrives is not
  // looked at.
  auto reply = ctx.deps.client.Logout(ctx.deps.tokens.getLoginToken());
  if (!reply) {
    ReplyJson(res, {{"error", reply.error().message}});
    return;
  }
  SetManagerToken(ctx, "");
  // A failed removal is logged but does not stop the logout: the manager has already lost its
  // token, and the tray title and the success reply still follow.
  if (auto removed = ctx.deps.tokens.removeLoginToken(); !removed) {
    ctx.deps.logger.Error("删除token文件失败", {logging::ErrorField(removed.error())});
  }
  // The tray must not go on showing an account that is no longer logged in.
  SetTrayTitle(ctx, std::string(intake::kLoggedOutTitle));
  ctx.deps.logger.Info("用户手动退出登录");
  ReplyJson(res, {{"message", "退出登录成功"}});
}

}  // namespace quorvel::console
