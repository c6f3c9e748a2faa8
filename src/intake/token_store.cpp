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
  return writeLocked(token);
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

void checkInitialLoginStatus(TokenStore& store, factory::Client& client, logging::Logger& log,
                             const LoginStateTargets& targets) {
  const std::string token = store.getLoginToken();
  if (token.empty()) return;

  // The lock is not held while the factory system is asked: that may take the
  // whole request time-out, and logins must not wait for it.
  auto reply = client.CheckLogin(token);
  if (!reply) {
    log.Error("初始验证登录状态失败", {logging::ErrorField(reply.error())});
    return;
  }

  if (reply->Code != 200) {
    // Only the token that was checked is cleared; a newer login keeps its own.
    store.ifLoginTokenIs(token, [&](TokenStore::Locked& locked) {
      // The file keeps the rejected token then, and the next start checks it again.
      if (auto cleared = locked.saveLoginToken(""); !cleared) {
        log.Error("清除登录token失败", {logging::ErrorField(cleared.error())});
      }
      if (targets.set_manager_token) targets.set_manager_token(std::string());
      if (targets.set_status_title) targets.set_status_title(std::string(kLoggedOutTitle));
    });
    log.Info("登录状态验证失败，未登录", {{"resp", factory::ToJSON(*reply)}});
    return;
  }

  // A logout or another login during the check has already set the title and the
  // manager's token; the answer about the old token must not overwrite them.
  store.ifLoginTokenIs(token, [&](TokenStore::Locked&) {
    if (targets.set_status_title) {
      targets.set_status_title(LoggedInTitle(reply->Data.UserInfo.Name));
    }
    if (targets.set_manager_token) targets.set_manager_token(token);
  });
}

}  // namespace quorvel::intake
