// Accounts and tokens: login, checkLogin, logout and hello, and the test hooks
// that add accounts and issue or expire tokens.
#include <cstdio>

#include "server_impl.h"

namespace quorvel::factorysim {

// Finds the account a token belongs to; an empty string means the token is not valid, and the
// callers test for exactly that. While kExpiredToken is on, every token looks unknown, but the map
// is left alone, so the same tokens work again once the fault is off.
std::string Server::Impl::TokenOwner(std::string_view token) const {
  platform::MutexLock lock(mu);
  if (faults.test(static_cast<std::size_t>(Fault::kExpiredToken))) return {};
  auto it = tokens.find(token);
  return it == tokens.end() ? std::string() : it->second;
}

std::string Server::Impl::NewToken(std::string_view name) {
  platform::MutexLock lock(mu);
  // No token is made for a name without an account, so IssueToken returns an empty string for one.
  if (!accounts.contains(name)) return {};
  // Two 64-bit values at 16 hex digits each, plus the terminating null, fill these 33 bytes
  // exactly.
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(token_rng()),
                static_cast<unsigned long long>(token_rng()));
  tokens.emplace(text, std::string(name));
  return text;
}

std::int64_t Server::Impl::AccountId(std::string_view name) const {
  platform::MutexLock lock(mu);
  auto it = accounts.find(name);
  return it == accounts.end() ? 0 : it->second.id;
}

json Server::Impl::UserInfo(const std::string& name) const {
  json info;
  info["id"] = AccountId(name);
  info["username"] = name;
  return info;
}

// An unknown name and a wrong password get the same answer. kExpiredToken is not looked at here,
// so a login still succeeds under that fault and the token it returns is then refused elsewhere.
json Server::Impl::Login(const detail::HttpRequest& req) {
  auto body = ParseBody(req.body);
  if (!body) return Reply(400, "参数错误");
  const std::string name = TextMember(*body, "username");
  const std::string password = TextMember(*body, "password");
  if (name.empty() || password.empty()) return Reply(400, "用户名和密码不能为空");
  {
    // The lock ends with this block because NewToken and UserInfo below each lock mu themselves.
    platform::MutexLock lock(mu);
    auto it = accounts.find(name);
    if (it == accounts.end() || it->second.password != password) {
      return Reply(401, "用户名或密码错误");
    }
  }
  json reply = Reply(200, "登录成功");
  reply["data"]["token"] = NewToken(name);
  reply["data"]["user_info"] = UserInfo(name);
  return reply;
}

json Server::Impl::CheckLogin(const detail::HttpRequest& req) {
  const std::string name = TokenOwner(TokenOf(req));
  if (name.empty()) return Reply(401, "登录已过期，请重新登录");
  json reply = Reply(200, "success");
  reply["data"]["user_info"] = UserInfo(name);
  return reply;
}

json Server::Impl::Logout(const detail::HttpRequest& req) {
  const std::string token = TokenOf(req);
  // A second logout with the same token ends here with 401, as does any logout while kExpiredToken
  // is on, which leaves the token in the map.
  if (TokenOwner(token).empty()) return Reply(401, "登录已过期，请重新登录");
  {
    platform::MutexLock lock(mu);
    tokens.erase(token);
  }
  return Reply(200, "退出成功");
}

// Looks at no token, so it answers callers that are not logged in.
json Server::Impl::Hello(const detail::HttpRequest& /*req*/) {
  json reply = Reply(200, "success");
  reply["data"]["msg"] = kHelloAnswer;
  reply["data"]["version"] = options.version;
  return reply;
}

std::int64_t Server::AddAccount(std::string_view name, std::string_view password) {
  platform::MutexLock lock(impl_->mu);
  auto& accounts = impl_->accounts;
  // Adding a name again only changes its password: the id stays the same and tokens already issued
  // keep working.
  if (auto it = accounts.find(name); it != accounts.end()) {
    it->second.password = password;
    return it->second.id;
  }
  const std::int64_t id = impl_->next_account_id++;
  accounts.emplace(std::string(name), Impl::Account{id, std::string(password)});
  return id;
}

std::string Server::IssueToken(std::string_view name) { return impl_->NewToken(name); }

void Server::ExpireToken(std::string_view token) {
  platform::MutexLock lock(impl_->mu);
  if (auto it = impl_->tokens.find(token); it != impl_->tokens.end()) impl_->tokens.erase(it);
}

void Server::ExpireAllTokens() {
  platform::MutexLock lock(impl_->mu);
  impl_->tokens.clear();
}

bool Server::IsTokenValid(std::string_view token) const {
  return !impl_->TokenOwner(token).empty();
}

}  // namespace quorvel::factorysim
