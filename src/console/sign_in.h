// The console's launch key and the browser's sign-in.
//
// Every start makes a launch key (256 bits from the system generator) that only
// the account running the program can read, in runtime/tmp/console-key. A
// request is admitted with `Authorization: Bearer <key>` (scripts, a second
// copy, `quorvels console-url`) or with the session cookie. A browser gets the
// cookie through a one-time code: the running copy mints it (for a tray click,
// or for whoever shows the key at /api/sign-in-link), and /sign-in trades it for
// the cookie and redirects to the page asked for, so the code never stays in the
// address bar or the history. Codes live a minute, are used once and are kept in
// a small bounded store; the session value is one random value per run, so a
// cookie dies with the program.
//
// Threads: SignIn is built before serving starts and then used by every request
// thread at once; the code store is guarded by its own mutex, the rest is fixed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "support/clock.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::console {

/// The launch key file, in runtime/tmp.
inline constexpr std::string_view kLaunchKeyFile = "console-key";
/// Trades a one-time code (`code`) for the session cookie, then redirects to `next`.
inline constexpr std::string_view kSignInPath = "/sign-in";
/// POST with the launch key: {"url": a fresh sign-in link to `next`}.
inline constexpr std::string_view kSignInLinkPath = "/api/sign-in-link";

/// A fresh launch key: 32 bytes from the system generator, as 64 hex digits.
[[nodiscard]] Result<std::string> NewLaunchKey();

/// Puts `key` in `file` for the same account only: a new file is created
/// owner-only (0600) before the key is written into it, then renamed over any
/// old one, so a reader sees the old key or the new one, never a half.
[[nodiscard]] Result<void> WriteLaunchKey(const std::filesystem::path& file, std::string_view key);

/// The key a running copy wrote; fails when the file is missing or empty.
[[nodiscard]] Result<std::string> ReadLaunchKey(const std::filesystem::path& file);

/// Equality whose time does not depend on where the texts differ.
[[nodiscard]] bool ConstantTimeEqual(std::string_view a, std::string_view b);

/// Whether `target` is a path of this console ("/downloads", "/logs?x=1") that a
/// redirect may go to: it begins with one "/" and holds no backslash or control
/// character, so no browser reads it as another host ("//evil", "/\evil").
[[nodiscard]] bool IsLocalPath(std::string_view target);

class SignIn {
 public:
  struct Options {
    std::string launch_key;
    /// The console's port: it names the cookie, since browsers keep cookies per
    /// host, not per port, and two copies must not take each other's.
    int port = 0;
    /// Measures the codes' life; empty: the system clock.
    std::shared_ptr<support::TimeSource> clock;
    std::chrono::seconds code_life{60};
    /// Live codes kept at most; minting past it forgets the oldest.
    std::size_t max_codes = 64;
  };

  /// Fails only when the system generator does (for the session value).
  [[nodiscard]] static Result<std::unique_ptr<SignIn>> Create(Options options);

  /// A new one-time code, valid for `code_life`.
  [[nodiscard]] Result<std::string> MintCode();
  /// True once for a live code it minted; the code is gone afterwards.
  [[nodiscard]] bool Redeem(std::string_view code);

  /// "http://127.0.0.1:<port>/sign-in?code=...&next=<target>", with a fresh
  /// code. `target` must be a local path (IsLocalPath); others become "/login".
  [[nodiscard]] Result<std::string> MintLink(std::string_view target);

  /// `Authorization: Bearer <launch key>`.
  [[nodiscard]] bool CarriesLaunchKey(const httplib::Request& req) const;
  /// The session cookie of this run and port.
  [[nodiscard]] bool CarriesSession(const httplib::Request& req) const;
  [[nodiscard]] bool Admits(const httplib::Request& req) const {
    return CarriesLaunchKey(req) || CarriesSession(req);
  }

  /// "quorvel_session_<port>".
  [[nodiscard]] const std::string& cookie_name() const { return cookie_name_; }
  /// The Set-Cookie value that signs a browser in until the program ends.
  [[nodiscard]] std::string SessionCookie() const;
  [[nodiscard]] const std::string& launch_key() const { return options_.launch_key; }
  [[nodiscard]] int port() const { return options_.port; }

 private:
  struct Code {
    std::string value;
    support::TimeSource::SteadyPoint expires;
  };
  SignIn(Options options, std::string session);

  const Options options_;
  const std::string session_;
  const std::string cookie_name_;
  mutable platform::Mutex mu_;
  std::vector<Code> codes_ GUARDED_BY(mu_);
};

/// The answers without a session: a page (a browser) gets a short Chinese page
/// saying how to open the console, anything else {"error": ...}; both 401.
void ReplySignInNeeded(httplib::Response& res, bool page);

}  // namespace quorvel::console
