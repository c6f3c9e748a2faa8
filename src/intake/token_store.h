// The stored login token and the login-state check.
//
// The token lives in runtime/tmp/token: exactly the bytes the factory system
// issued, nothing trimmed or added, readable by the owning user only (0600). An
// absent or empty file means logged out. Every read and write of the file goes
// through one TokenStore and holds its lock, so no reader sees a half-written
// token (writes also replace the file atomically, so a crash cannot leave one).
//
// checkInitialLoginStatus runs on the tray's start-up task and at the start of
// each order intake cycle, possibly at the same time as a login or logout from
// the console. It asks the factory system about the stored token without holding
// the lock, and acts on the answer only if the file still holds the token it
// checked: a login or logout that happened meanwhile wins.
//
// Only the factory system's verdict clears the token (see factory::LoginCheck):
// a check that gets no verdict (factory unreachable, a gateway's 502, an
// overloaded 503 or 429, a body that does not decode) changes nothing and the
// next check asks again, so a bad minute at the factory never logs the workshop
// out. A verdict that clears the token is announced: the store remembers the
// login as lost until a login succeeds (the console shows a banner meanwhile),
// the tray shows a notice, and the log has a warning with the time of the last
// check that found the token good.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvel::factory {
class Client;
enum class LoginCheckOutcome;
}  // namespace quorvel::factory
namespace quorvel::logging {
class Logger;
}

namespace quorvel::intake {

/// Titles of the tray status item.
inline constexpr std::string_view kLoggedOutTitle = "未登录";
/// "<account name> 已登录"
[[nodiscard]] std::string LoggedInTitle(std::string_view account_name);

class TokenStore {
 public:
  class Locked;

  /// `file` is normally support::TmpDir(root) / "token"; its folder must exist.
  explicit TokenStore(std::filesystem::path file);

  /// The stored token; empty when the file is absent or cannot be read.
  [[nodiscard]] std::string getLoginToken() const;
  /// Replaces the file's content with `token` (an empty token leaves an empty file).
  /// A non-empty token is a login: the login no longer counts as lost.
  [[nodiscard]] Result<void> saveLoginToken(std::string_view token);
  /// Deletes the file (logout). An absent file is not an error.
  [[nodiscard]] Result<void> removeLoginToken();

  /// Runs `action` under the store's lock if the file still holds `token`, so
  /// that no save or removal can come between the comparison and the action.
  /// `action` may call `Locked` but no other member. Returns whether it ran.
  bool ifLoginTokenIs(std::string_view token, const std::function<void(Locked&)>& action);

  /// What `ifLoginTokenIs` hands to its action: the store's writes without locking again.
  class Locked {
   public:
    [[nodiscard]] Result<void> saveLoginToken(std::string_view token);
    /// The factory system rejected the stored token: the login is lost until the
    /// next successful login.
    void markLoginLost();

   private:
    friend class TokenStore;
    explicit Locked(TokenStore& store) : store_(store) {}
    TokenStore& store_;
  };

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

  /// Whether a factory verdict cleared the token and no login has succeeded since.
  [[nodiscard]] bool loginLost() const;
  /// When a check last found the stored token good (this run); nullopt before that.
  [[nodiscard]] std::optional<std::chrono::system_clock::time_point> lastValidCheck() const;
  void recordValidCheck(std::chrono::system_clock::time_point when);

 private:
  [[nodiscard]] std::string readLocked() const REQUIRES(mu_);
  [[nodiscard]] Result<void> writeLocked(std::string_view token) REQUIRES(mu_);

  std::filesystem::path file_;
  mutable platform::Mutex mu_;  ///< held around every read and write of the file
  bool login_lost_ GUARDED_BY(mu_) = false;
  std::optional<std::chrono::system_clock::time_point> last_valid_check_ GUARDED_BY(mu_);
};

/// Where a login-state check puts its outcome. Either may be empty (absent): the
/// download manager and the tray status item are made by other start-up tasks
/// and may not exist yet, in which case the function must do nothing.
struct LoginStateTargets {
  /// The download manager's SetLoginToken.
  std::function<void(const std::string&)> set_manager_token;
  /// The tray status item's set-title operation.
  std::function<void(const std::string&)> set_status_title;
  /// Tells the user that the login was lost (the tray's notice); called once
  /// per verdict that cleared the token.
  std::function<void()> on_login_lost = {};
};

/// What a login-state check did.
enum class LoginStatus {
  kNoToken,      ///< nothing stored: nothing was asked or changed
  kValid,        ///< the token is good
  kRejected,     ///< the factory system rejected the token (cleared unless it changed meanwhile)
  kCheckFailed,  ///< no verdict: nothing changed, the next check asks again
};

/// Checks the stored token with the factory system. No token: nothing happens.
/// No verdict (see factory::LoginCheck): logged as an error "初始验证登录状态失败",
/// nothing changes. Verdict against the token: file emptied, manager token
/// emptied, status item back to kLoggedOutTitle, the login marked lost, the
/// notice shown and a warning "登录状态验证失败，未登录" logged with the reply and
/// the time of the last good check. Token valid: status item shows
/// LoggedInTitle(account name), manager gets the token.
LoginStatus checkInitialLoginStatus(TokenStore& store, factory::Client& client,
                                    logging::Logger& log, const LoginStateTargets& targets);

}  // namespace quorvel::intake
