// The fault switches that tests flip per case, the slow-reply pause and the
// canned raw replies that stand in for a whole route.
#include <array>

#include "server_impl.h"

namespace quorvel::factorysim {

namespace {

// Lookups in both directions scan this one table, and AllFaults returns its entries in this order.
// A fault that is in the enum but not here prints as "unknown", cannot be parsed and is absent
// from AllFaults. The declared size of 21 has to grow with each new row.
constexpr std::array<std::pair<Fault, std::string_view>, 21> kFaultNames = {{
    {Fault::kServerError, "server-error"},
    {Fault::kHtmlErrorPage, "html-error"},
    {Fault::kNonJsonBody, "non-json"},
    {Fault::kWrongType, "wrong-type"},
    {Fault::kTakeAddressArray, "take-address-array"},
    {Fault::kExpiredToken, "expired-token"},
    {Fault::kSlowReply, "slow"},
    {Fault::kPackageNotFound, "package-404"},
    {Fault::kShortBody, "short-body"},
    {Fault::kNoContentLength, "no-content-length"},
    {Fault::kNotZip, "not-zip"},
    {Fault::kHostileArchive, "hostile-archive"},
    {Fault::kDropMidBody, "drop-mid-body"},
    {Fault::kStallMidBody, "stall-mid-body"},
    {Fault::kNoRanges, "no-ranges"},
    {Fault::kDropOnce, "drop-once"},
    {Fault::kCheckLoginServerError, "check-login-500"},
    {Fault::kCheckLoginBadGateway, "check-login-502"},
    {Fault::kCheckLoginTooMany, "check-login-429"},
    {Fault::kCheckLoginUnavailable, "check-login-503"},
    {Fault::kCheckLoginStall, "check-login-stall"},
}};

}  // namespace

std::string_view FaultName(Fault fault) {
  for (const auto& [f, name] : kFaultNames) {
    if (f == fault) return name;
  }
  return "unknown";
}

std::optional<Fault> ParseFault(std::string_view name) {
  for (const auto& [f, n] : kFaultNames) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::vector<Fault> AllFaults() {
  std::vector<Fault> all;
  for (const auto& entry : kFaultNames) all.push_back(entry.first);
  return all;
}

bool Server::Impl::Has(Fault f) const {
  platform::MutexLock lock(mu);
  // The enum value itself is the bit index, so each Fault must stay below the size of `faults`.
  return faults.test(static_cast<std::size_t>(f));
}

void Server::Impl::Pause(std::chrono::milliseconds delay) {
  platform::MutexLock lock(mu);
  // Waits up to `delay`, but the predicate ends the wait early once `stopping` is set. A
  // notification from SetFault or ClearFaults only has the predicate tested again.
  cv.WaitFor(lock, delay, [&] { return stopping.load(); });
}

void Server::SetFault(Fault fault, bool on) {
  {
    platform::MutexLock lock(impl_->mu);
    impl_->faults.set(static_cast<std::size_t>(fault), on);
  }
  // Notified after the inner scope has released mu, so a woken waiter can take the lock at once.
  impl_->cv.NotifyAll();
}

void Server::ClearFaults() {
  {
    platform::MutexLock lock(impl_->mu);
    impl_->faults.reset();
  }
  impl_->cv.NotifyAll();
}

bool Server::HasFault(Fault fault) const { return impl_->Has(fault); }

void Server::SetSlowDelay(std::chrono::milliseconds delay) {
  platform::MutexLock lock(impl_->mu);
  impl_->slow_delay = delay;
}

void Server::SetRawReply(std::string path, int status, std::string content_type, std::string body) {
  platform::MutexLock lock(impl_->mu);
  // The key is the collapsed path, so a lookup must collapse the requested path the same way. A
  // second reply for the same key replaces the first.
  impl_->raw_replies[CollapseSlashes(path)] =
      Impl::Raw{status, std::move(content_type), std::move(body)};
}

void Server::ClearRawReplies() {
  platform::MutexLock lock(impl_->mu);
  impl_->raw_replies.clear();
}

}  // namespace quorvel::factorysim
