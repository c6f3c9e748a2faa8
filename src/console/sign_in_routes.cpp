// Signing a browser in: the one-time code traded for the session cookie, and
// the link minted for whoever holds the launch key.
#include <httplib.h>

#include <string>

#include "console/internal.h"
#include "logging/logger.h"

namespace quorvel::console {
namespace {

std::string TargetOf(const httplib::Request& req) {
  return req.has_param("next") ? req.get_param_value("next") : std::string("/login");
}

}  // namespace

void HandleSignIn(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  SignIn& sign_in = *ctx.sign_in;
  std::string next = TargetOf(req);
  // Only our own pages: a link must not turn the console into a springboard.
  if (!IsLocalPath(next)) next = "/login";
  // The code is in this address, so nothing here may be kept or passed on.
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  if (sign_in.Redeem(req.get_param_value("code"))) {
    res.set_header("Set-Cookie", sign_in.SessionCookie());
  } else if (!sign_in.CarriesSession(req)) {
    // A used or expired code, with no session to fall back on. An old link
    // clicked again in a browser that is signed in still gets its page.
    ReplySignInNeeded(res, true);
    return;
  }
  res.status = 303;
  res.set_header("Location", next);
}

void HandleSignInLink(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  SignIn& sign_in = *ctx.sign_in;
  // A session is not enough: a page script could otherwise hand a code, and
  // with it a session, to someone else.
  if (!sign_in.CarriesLaunchKey(req)) {
    ReplySignInNeeded(res, false);
    return;
  }
  const std::string next = TargetOf(req);
  if (!IsLocalPath(next)) {
    ReplyJson(res, {{"error", "跳转地址不是控制台的页面"}});
    res.status = 400;
    return;
  }
  auto link = sign_in.MintLink(next);
  if (!link) {
    ctx.deps.logger.Error("生成登录链接失败", {logging::ErrorField(link.error())});
    ReplyJson(res, {{"error", "生成登录链接失败"}});
    res.status = 500;
    return;
  }
  res.set_header("Cache-Control", "no-store");
  ReplyJson(res, {{"url", *link}});
}

}  // namespace quorvel::console
