// Message digests from the system's crypto library (OpenSSL's libcrypto on
// Linux, BCrypt on Windows), fed in pieces. A Hasher belongs to one thread at a
// time; separate Hashers may run in parallel.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::platform {

enum class HashKind { kMd5, kSha1, kSha256 };

class Hasher {
 public:
  [[nodiscard]] static Result<Hasher> Create(HashKind kind);

  Hasher(Hasher&& other) noexcept;
  Hasher& operator=(Hasher&& other) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  [[nodiscard]] Result<void> Update(std::string_view data);
  /// The raw digest (16, 20 or 32 bytes); the Hasher cannot be fed afterwards.
  [[nodiscard]] Result<std::string> Finish();

 private:
  struct Impl;
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Lowercase hexadecimal of raw bytes.
[[nodiscard]] std::string HexLower(std::string_view bytes);

}  // namespace quorvel::platform
