/*
 * Makes and checks the secrets that admit a request to the console: a launch key kept in a file,
 * short-lived one-time codes, and one random session value per SignIn object. MintLink puts a
 * fresh code from MintCode into a URL, Redeem uses that code up, and SessionCookie gives the
 * cookie that CarriesSession later recognises; CarriesLaunchKey is the other way in. After
 * construction only the code list changes, so it alone needs the mutex. Failures of the random
 * generator and of file operations are returned as Result errors.
 */
#include "console/sign_in.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/tray.h"
#include "platform/utf8_path.h"
#include "support/text.h"

namespace quorvel::console {
namespace {

// Sizes count raw bytes; RandomHex doubles them in text, so a code of 16 bytes has 32 hex digits.
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kCodeBytes = 16;
constexpr std::size_t kSessionBytes = 32;

Result<std::string> RandomHex(std::size_t bytes) {
  auto raw = platform::RandomBytes(bytes);
  if (!raw) return Fail(raw.error());
  return platform::HexLower(*raw);
}

// Leaves '/' readable but encodes '?', '=' and '&', so a target's own query stays inside the
// link's next parameter: "/logs?x=1" becomes "/logs%3Fx%3D1".
std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would be negative and c >> 4 would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  while (!s.empty() && kBlank.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kBlank.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kSignInPage = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head><meta charset="utf-8"><title>Quorvel Desk</title></head>
<body style="font-family: sans-serif; margin: 48px; color: #333">
<h2>请从本程序打开控制台</h2>
<p>控制台只对运行本程序的用户开放，浏览器需先通过本程序给出的登录链接登录。</p>
<p>{{HOW}}</p>
<p>登录链接只能使用一次，一分钟内有效；程序重新启动后需要重新打开。</p>
</body>
</html>
)";

constexpr std::string_view kHowFromTray =
    "请点击任务栏通知区域的程序图标，在菜单中选择要打开的页面。";
constexpr std::string_view kHowFromCommand =
    "请以运行本程序的同一账户执行 <code>quorvels console-url</code>，在浏览器中打开它打印的链接"
    "（远程服务器请先通过 SSH 隧道转发控制台端口）。";

}  // namespace

Result<std::string> NewLaunchKey() { return RandomHex(kKeyBytes); }

Result<void> WriteLaunchKey(const std::filesystem::path& file, std::string_view key) {
  // Appending to the path, not joining, keeps the temporary file in the same folder: console-key
  // becomes console-key.tmp.
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  // A temporary file left by a crash may carry other modes; only a file this
  // call creates is known to be owner-only from its first byte.
  if (auto removed = platform::RemoveFile(temporary); !removed) return removed;
  auto out = platform::AtomicFile::Create(
      file, {.permissions = 0600, .temporary = temporary, .fresh_temporary = true});
  if (!out) return Fail(out.error());
  if (auto written = out->Write(key); !written) return written;
  if (auto committed = out->Commit(); !committed) return Fail(committed.error());
  return {};
}

Result<std::string> ReadLaunchKey(const std::filesystem::path& file) {
  auto bytes = platform::ReadWholeFile(file);
  if (!bytes) return Fail(bytes.error());
  // Reading can succeed yet hold no content object, which means that the file does not exist; this
  // is reported apart from a read error and from an empty file.
  if (!*bytes) return Fail("控制台密钥文件不存在: " + platform::Utf8FromPath(file));
  const std::string key(Trim((*bytes)->view()));
  if (key.empty()) return Fail("控制台密钥文件为空: " + platform::Utf8FromPath(file));
  return key;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // XOR gives 0 only for equal bytes and OR keeps each difference: 'a' ^ 'c' is 0x02, and no
    // later byte can clear it. Leaving the loop early would make the time depend on the position.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool IsLocalPath(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return false;
  return std::none_of(target.begin(), target.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\\' || c < 0x20 || c == 0x7F;
  });
}

Result<std::unique_ptr<SignIn>> SignIn::Create(Options options) {
  // ConstantTimeEqual finds two empty texts equal, so an empty key could match a blank bearer
  // token.
  if (options.launch_key.empty()) return Fail("控制台密钥为空");
  if (!options.clock) options.clock = support::RealClock();
  auto session = RandomHex(kSessionBytes);
  if (!session) return Fail(session.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SignIn>(new SignIn(std::move(options), std::move(*session)));
}

// Members are initialised in the order of their declaration, so options_ is ready when
// cookie_name_ reads the port from it; the parameter has been moved from by then.
SignIn::SignIn(Options options, std::string session)
    : options_(std::move(options)),
      session_(std::move(session)),
      cookie_name_("quorvel_session_" + std::to_string(options_.port)) {}

Result<std::string> SignIn::MintCode() {
  auto code = RandomHex(kCodeBytes);
  if (!code) return Fail(code.error());
  const auto now = options_.clock->SteadyNow();
  platform::MutexLock lock(mu_);
  std::erase_if(codes_, [&](const Code& c) { return c.expires <= now; });
  // Codes are appended in minting order, so the front is the oldest.
  if (options_.max_codes > 0 && codes_.size() >= options_.max_codes) {
    // With max_codes 64 and 64 codes stored, this erases 64 - 64 + 1 = 1, leaving room for the new
    // one. A max_codes of 0 means no limit.
    codes_.erase(codes_.begin(), codes_.begin() + static_cast<std::ptrdiff_t>(
                                                      codes_.size() - options_.max_codes + 1));
  }
  codes_.push_back({*code, now + options_.code_life});
  return code;
}

bool SignIn::Redeem(std::string_view code) {
  if (code.empty()) return false;
  const auto now = options_.clock->SteadyNow();
  platform::MutexLock lock(mu_);
  // Every stored code is compared in full, so the time taken says nothing
  // about how close a guess came.
  auto found = codes_.end();
  for (auto it = codes_.begin(); it != codes_.end(); ++it) {
    if (ConstantTimeEqual(it->value, code)) found = it;
  }
  if (found == codes_.end()) return false;
  // A matching code is erased even when it has expired. Search and erasure share one lock, so two
  // threads cannot both redeem the same code. At exactly its expiry time a code is dead, as in
  // MintCode.
  const bool live = found->expires > now;
  codes_.erase(found);
  return live;
}

Result<std::string> SignIn::MintLink(std::string_view target) {
  auto code = MintCode();
  if (!code) return Fail(code.error());
  const std::string_view next = IsLocalPath(target) ? target : std::string_view("/login");
  return "http://127.0.0.1:" + std::to_string(options_.port) + std::string(kSignInPath) +
         "?code=" + *code + "&next=" + PercentEncode(next);
}

bool SignIn::CarriesLaunchKey(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  // Rejects a header with nothing after the scheme, and keeps both substr calls below within the
  // text.
  if (header.size() <= kScheme.size()) return false;
  if (support::AsciiLower(std::string_view(header).substr(0, kScheme.size())) != kScheme)
    return false;
  return ConstantTimeEqual(Trim(std::string_view(header).substr(kScheme.size())),
                           options_.launch_key);
}

// Looks through every Cookie header and every pair in it. A pair with the right name but a wrong
// value does not end the search, since a matching one may follow.
bool SignIn::CarriesSession(const httplib::Request& req) const {
  const std::size_t headers = req.get_header_value_count("Cookie");
  for (std::size_t h = 0; h < headers; ++h) {
    const std::string header = req.get_header_value("Cookie", h);
    std::string_view rest = header;
    while (!rest.empty()) {
      const std::size_t end = rest.find(';');
      const std::string_view pair = Trim(rest.substr(0, end));
      // Without a further ';' the rest becomes empty, which ends the loop.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != cookie_name_) continue;
      if (ConstantTimeEqual(Trim(pair.substr(eq + 1)), session_)) return true;
    }
  }
  return false;
}

// HttpOnly keeps the value from page scripts, and SameSite=Strict keeps browsers from sending it
// with requests started by other sites.
std::string SignIn::SessionCookie() const {
  // No expiry: a browser session cookie, and the value is worth nothing once
  // this run ends.
  return cookie_name_ + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
}

void ReplySignInNeeded(httplib::Response& res, bool page) {
  res.status = 401;
  res.set_header("Cache-Control", "no-store");
  if (!page) {
    res.set_content(nlohmann::json{{"error", "未登录控制台，请从本程序打开控制台"}}.dump(),
                    "application/json; charset=utf-8");
    return;
  }
  std::string body(kSignInPage);
  const std::string_view how = platform::kTrayHasMenu ? kHowFromTray : kHowFromCommand;
  // 7 is the length of the marker. The page text must keep that marker, because replace throws
  // when find returns npos.
  body.replace(body.find("{{HOW}}"), 7, how);
  res.set_content(body, "text/html; charset=utf-8");
}

}  // namespace quorvel::console
