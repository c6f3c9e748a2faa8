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
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvel::factory {
class Client;
}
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

   private:
    friend class TokenStore;
    explicit Locked(TokenStore& store) : store_(store) {}
    TokenStore& store_;
  };

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] std::string readLocked() const REQUIRES(mu_);
  [[nodiscard]] Result<void> writeLocked(std::string_view token) REQUIRES(mu_);

  std::filesystem::path file_;
  mutable platform::Mutex mu_;  ///< held around every read and write of the file
};

/// Where a login-state check puts its outcome. Either may be empty (absent): the
/// download manager and the tray status item are made by other start-up tasks
/// and may not exist yet, in which case the function must do nothing.
struct LoginStateTargets {
  /// The download manager's SetLoginToken.
  std::function<void(const std::string&)> set_manager_token;
  /// The tray status item's set-title operation.
  std::function<void(const std::string&)> set_status_title;
};

/// Checks the stored token with the factory system. No token: nothing happens.
/// Unreachable system or undecodable reply: logged as an error, nothing changes.
/// Token rejected (code not 200): file emptied, manager token emptied, status
/// item back to kLoggedOutTitle, logged as info. Token valid: status item shows
/// LoggedInTitle(account name), manager gets the token.
void checkInitialLoginStatus(TokenStore& store, factory::Client& client, logging::Logger& log,
                             const LoginStateTargets& targets);

}  // namespace quorvel::intake
