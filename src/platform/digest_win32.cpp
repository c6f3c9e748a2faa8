/*
 * Computes digests with BCrypt. Create opens an algorithm provider, asks it for the digest length
 * and creates a hash object; Update feeds that object and Finish reads the result once. Impl owns
 * both handles, so a failure at any step of Create releases what was opened so far.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "platform/digest.h"

namespace quorvel::platform {
namespace {

const wchar_t* Algorithm(HashKind kind) {
  switch (kind) {
    case HashKind::kMd5:
      return BCRYPT_MD5_ALGORITHM;
    case HashKind::kSha1:
      return BCRYPT_SHA1_ALGORITHM;
    case HashKind::kSha256:
      return BCRYPT_SHA256_ALGORITHM;
  }
  return nullptr;
}

// The status appears as eight hex digits, such as 0xc000000d, which with the prefix and terminator
// fit the 16-byte buffer.
Error BcryptError(const char* step, NTSTATUS status) {
  std::array<char, 16> code{};
  std::snprintf(code.data(), code.size(), "0x%08lx", static_cast<unsigned long>(status));
  return Error(std::string(step) + " failed: status " + code.data(), static_cast<int>(status));
}

}  // namespace

struct Hasher::Impl {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  DWORD size = 0;
  bool finished = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    // The hash goes first because it was created from the provider, and the null checks cover a
    // Create that stopped halfway.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::Create(HashKind kind) {
  auto impl = std::make_unique<Impl>();
  NTSTATUS status = BCryptOpenAlgorithmProvider(&impl->algorithm, Algorithm(kind), nullptr, 0);
  // An NTSTATUS is a failure when negative; success and informational codes pass.
  if (status < 0) return Fail(BcryptError("BCryptOpenAlgorithmProvider", status));
  DWORD got = 0;
  status = BCryptGetProperty(impl->algorithm, BCRYPT_HASH_LENGTH,
                             reinterpret_cast<PUCHAR>(&impl->size), sizeof impl->size, &got, 0);
  if (status < 0) return Fail(BcryptError("BCryptGetProperty", status));
  // The hash object lives in memory BCrypt allocates itself (Windows 7 and later).
  status = BCryptCreateHash(impl->algorithm, &impl->hash, nullptr, 0, nullptr, 0, 0);
  if (status < 0) return Fail(BcryptError("BCryptCreateHash", status));
  return Hasher(std::move(impl));
}

Result<void> Hasher::Update(std::string_view data) {
  if (!impl_ || impl_->finished) return Fail("digest already finished");
  while (!data.empty()) {
    // BCrypt takes a 32-bit length, so large input goes in pieces of at most 1 GiB: 2.5 GiB takes
    // three calls, and empty input none.
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), 1U << 30));
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));  // NOLINT
    const NTSTATUS status = BCryptHashData(impl_->hash, bytes, chunk, 0);
    if (status < 0) return Fail(BcryptError("BCryptHashData", status));
    data.remove_prefix(chunk);
  }
  return {};
}

Result<std::string> Hasher::Finish() {
  if (!impl_ || impl_->finished) return Fail("digest already finished");
  // Set first, so the object counts as used up even when finishing fails.
  impl_->finished = true;
  // BCryptFinishHash wants a buffer of exactly the digest length, hence the size queried in
  // Create.
  std::string out(impl_->size, '\0');
  const NTSTATUS status =
      BCryptFinishHash(impl_->hash, reinterpret_cast<PUCHAR>(out.data()), impl_->size, 0);
  if (status < 0) return Fail(BcryptError("BCryptFinishHash", status));
  return out;
}

}  // namespace quorvel::platform
