// The free-space reserve shared by every worker of a manager. Each check of a
// download or an unpack counts what the other running attempts have claimed
// but not yet written, so five workers that each see the same free space
// cannot together eat into the reserve. A claim shrinks as its bytes land
// (they then show in the volume's free space) and goes when its attempt ends.
//
// Any thread may take and use claims; one mutex guards the count. The volume's
// free space comes from a function, so tests can set it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvel::download {

class DiskClaims {
 public:
  /// Free bytes of the volume holding the folder; nullopt when unknown.
  using FreeSpace = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

  /// Empty `free_space`: the platform's answer.
  DiskClaims(std::uint64_t reserve, FreeSpace free_space = {});
  DiskClaims(const DiskClaims&) = delete;
  DiskClaims& operator=(const DiskClaims&) = delete;

  /// Bytes an attempt means to write into one folder. Released on destruction.
  class Claim {
   public:
    Claim() = default;
    ~Claim();
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    /// `bytes` of the claim have been written.
    void Used(std::uint64_t bytes);
    /// Claims `bytes` more (a body longer than announced, or of unknown length);
    /// fails, changing nothing, as Take would.
    [[nodiscard]] Result<void> Grow(std::uint64_t bytes);
    [[nodiscard]] std::uint64_t remaining() const { return remaining_; }

   private:
    friend class DiskClaims;
    Claim(DiskClaims* owner, std::filesystem::path dir, std::uint64_t bytes)
        : owner_(owner), dir_(std::move(dir)), remaining_(bytes) {}
    void Release();

    DiskClaims* owner_ = nullptr;
    std::filesystem::path dir_;
    std::uint64_t remaining_ = 0;
  };

  /// Claims `bytes` in `dir` if its volume keeps the reserve free beyond them
  /// and beyond every other claim; else "磁盘空间不足: 需要 ..., 可用 ...".
  [[nodiscard]] Result<Claim> Take(const std::filesystem::path& dir, std::uint64_t bytes);

  /// Bytes claimed and not yet written, all claims together.
  [[nodiscard]] std::uint64_t outstanding();

 private:
  [[nodiscard]] Result<void> CheckLocked(const std::filesystem::path& dir, std::uint64_t bytes)
      REQUIRES(mu_);

  const std::uint64_t reserve_;
  const FreeSpace free_space_;
  platform::Mutex mu_;
  std::uint64_t outstanding_ GUARDED_BY(mu_) = 0;
};

}  // namespace quorvel::download
