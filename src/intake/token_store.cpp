#include "intake/token_store.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "factory/client.h"
#include "logging/logger.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/system_error.h"
#include "support/time_format.h"

namespace quorvel::intake {

std::string LoggedInTitle(std::string_view account_name) {
  return std::string(account_name) + " 已登录";
}

TokenStore::TokenStore(std::filesystem::path file) : file_(std::move(file)) {}

std::string TokenStore::getLoginToken() const {
  platform::MutexLock lock(mu_);
  return readLocked();
}

Result<void> TokenStore::saveLoginToken(std::string_view token) {
  platform::MutexLock lock(mu_);
  auto written = writeLocked(token);
  if (written && !token.empty()) login_lost_ = false;
  return written;
}

bool TokenStore::loginLost() const {
  platform::MutexLock lock(mu_);
  return login_lost_;
}

std::optional<std::chrono::system_clock::time_point> TokenStore::lastValidCheck() const {
  platform::MutexLock lock(mu_);
  return last_valid_check_;
}

void TokenStore::recordValidCheck(std::chrono::system_clock::time_point when) {
  platform::MutexLock lock(mu_);
  last_valid_check_ = when;
}

Result<void> TokenStore::removeLoginToken() {
  platform::MutexLock lock(mu_);
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec) return Fail(platform::FromErrorCode(ec, "remove", file_));
  return {};
}

bool TokenStore::ifLoginTokenIs(std::string_view token,
                                const std::function<void(Locked&)>& action) {
  platform::MutexLock lock(mu_);
  if (readLocked() != token) return false;
  Locked locked(*this);
  action(locked);
  return true;
}

Result<void> TokenStore::Locked::saveLoginToken(std::string_view token) {
  store_.mu_.AssertHeld();  // a Locked exists only inside ifLoginTokenIs, under the lock
  return store_.writeLocked(token);
}

void TokenStore::Locked::markLoginLost() {
  store_.mu_.AssertHeld();
  store_.login_lost_ = true;
}

std::string TokenStore::readLocked() const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file_, ec)) return {};
  std::ifstream in(file_, std::ios::binary);
  if (!in) return {};
  std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return token;
}

Result<void> TokenStore::writeLocked(std::string_view token) {
  // Written beside the file and renamed over it: a reader (or a crash) sees the
  // old token or the new one, never part of one.
  std::filesystem::path temporary = file_;
  temporary += ".tmp";
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);  // a leftover could carry other permissions
  return platform::WriteFileAtomically(file_, token, temporary, 0600);
}

LoginStatus checkInitialLoginStatus(TokenStore& store, factory::Client& client,
                                    logging::Logger& log, const LoginStateTargets& targets) {
  const std::string token = store.getLoginToken();
  if (token.empty()) return LoginStatus::kNoToken;

  // The lock is not held while the factory system is asked: that may take the
  // whole request time-out, and logins must not wait for it.
  const factory::LoginCheck check = client.CheckLogin(token);
  if (check.failed()) {
    // No verdict: the token may well be good. Keep everything; the next check asks again.
    log.Error("初始验证登录状态失败", {logging::ErrorField(check.error)});
    return LoginStatus::kCheckFailed;
  }

  if (check.rejected()) {
    const auto last_valid = store.lastValidCheck();
    // Only the token that was checked is cleared; a newer login keeps its own.
    const bool cleared = store.ifLoginTokenIs(token, [&](TokenStore::Locked& locked) {
      // The file keeps the rejected token then, and the next start checks it again.
      if (auto emptied = locked.saveLoginToken(""); !emptied) {
        log.Error("清除登录token失败", {logging::ErrorField(emptied.error())});
      }
      locked.markLoginLost();
      if (targets.set_manager_token) targets.set_manager_token(std::string());
      if (targets.set_status_title) targets.set_status_title(std::string(kLoggedOutTitle));
    });
    if (cleared) {
      // Nobody may be watching: this stops the orders until someone logs in again.
      log.Warn("登录状态验证失败，未登录",
               {{"resp", factory::ToJSON(check.reply)},
                {"status", check.status},
                {"lastValidCheck",
                 last_valid ? support::FormatLogTime(*last_valid) : std::string("无")}});
      if (targets.on_login_lost) targets.on_login_lost();
    } else {
      log.Info("登录状态验证失败，未登录", {{"resp", factory::ToJSON(check.reply)}});
    }
    return LoginStatus::kRejected;
  }

  // A logout or another login during the check has already set the title and the
  // manager's token; the answer about the old token must not overwrite them.
  store.ifLoginTokenIs(token, [&](TokenStore::Locked&) {
    if (targets.set_status_title) {
      targets.set_status_title(LoggedInTitle(check.reply.Data.UserInfo.Name));
    }
    if (targets.set_manager_token) targets.set_manager_token(token);
  });
  store.recordValidCheck(std::chrono::system_clock::now());
  return LoginStatus::kValid;
}

}  // namespace quorvel::intake
