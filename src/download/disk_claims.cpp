/*
 * Keeps one running total of claimed but unwritten bytes, equal to the sum of what the live claims
 * have left. Take and Grow raise it after a check, Used and Release lower it, and each changes it
 * together with the claim's own count under the owner's mutex. Claims hold a plain pointer to
 * their DiskClaims, which must outlive them.
 */
#include "download/disk_claims.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/disk.h"
#include "support/disk_space.h"

namespace quorvel::download {

DiskClaims::DiskClaims(std::uint64_t reserve, FreeSpace free_space)
    : reserve_(reserve),
      free_space_(free_space ? std::move(free_space)
                             : FreeSpace([](const std::filesystem::path& dir) {
                                 auto free = platform::FreeDiskSpace(dir);
                                 return free ? std::optional<std::uint64_t>(*free) : std::nullopt;
                               })) {}

Result<void> DiskClaims::CheckLocked(const std::filesystem::path& dir, std::uint64_t bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Capped instead of wrapping: with 10 outstanding, a request of kMax - 5 would wrap to 4 and
  // look tiny.
  const std::uint64_t wanted = bytes > kMax - outstanding_ ? kMax : bytes + outstanding_;
  return support::CheckFreeSpace(free_space_(dir), wanted, reserve_);
}

Result<DiskClaims::Claim> DiskClaims::Take(const std::filesystem::path& dir, std::uint64_t bytes) {
  platform::MutexLock lock(mu_);
  // Check and addition share one lock; otherwise two workers could both pass on the same free
  // bytes.
  if (auto r = CheckLocked(dir, bytes); !r) return Fail(r.error());
  outstanding_ += bytes;
  return Claim(this, dir, bytes);
}

std::uint64_t DiskClaims::outstanding() {
  platform::MutexLock lock(mu_);
  return outstanding_;
}

DiskClaims::Claim::~Claim() { Release(); }

// The source is left without an owner, so its destructor gives nothing back a second time.
DiskClaims::Claim::Claim(Claim&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      dir_(std::move(other.dir_)),
      remaining_(std::exchange(other.remaining_, 0)) {}

DiskClaims::Claim& DiskClaims::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    dir_ = std::move(other.dir_);
    remaining_ = std::exchange(other.remaining_, 0);
  }
  return *this;
}

void DiskClaims::Claim::Release() {
  if (owner_ == nullptr) return;
  platform::MutexLock lock(owner_->mu_);
  owner_->outstanding_ -= remaining_;
  remaining_ = 0;
  owner_ = nullptr;
}

void DiskClaims::Claim::Used(std::uint64_t bytes) {
  if (owner_ == nullptr) return;
  platform::MutexLock lock(owner_->mu_);
  // Clamped so the total cannot wrap: Used(130) on a claim with 100 left takes off 100.
  const std::uint64_t used = std::min(bytes, remaining_);
  remaining_ -= used;
  owner_->outstanding_ -= used;
}

Result<void> DiskClaims::Claim::Grow(std::uint64_t bytes) {
  if (owner_ == nullptr) return Fail("disk claim already released");
  platform::MutexLock lock(owner_->mu_);
  // The total already includes this claim's own remainder: with 30 left and no other claims,
  // Grow(20) checks for 50.
  if (auto r = owner_->CheckLocked(dir_, bytes); !r) return r;
  owner_->outstanding_ += bytes;
  remaining_ += bytes;
  return {};
}

}  // namespace quorvel::download
