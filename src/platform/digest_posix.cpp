/*
 * Computes digests with OpenSSL's EVP interface. Create prepares a context, Update feeds it any
 * number of times, and Finish takes the result once; the finished flag then turns further calls
 * into errors.
 */
#include <openssl/evp.h>

#include "platform/digest.h"

namespace quorvel::platform {
namespace {

const EVP_MD* Algorithm(HashKind kind) {
  switch (kind) {
    case HashKind::kMd5:
      return EVP_md5();
    case HashKind::kSha1:
      return EVP_sha1();
    case HashKind::kSha256:
      return EVP_sha256();
  }
  return nullptr;
}

}  // namespace

struct Hasher::Impl {
  struct ContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx{EVP_MD_CTX_new()};
  bool finished = false;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hasher::Hasher(Hasher&& other) noexcept = default;
Hasher& Hasher::operator=(Hasher&& other) noexcept = default;
Hasher::~Hasher() = default;

Result<Hasher> Hasher::Create(HashKind kind) {
  auto impl = std::make_unique<Impl>();
  if (!impl->ctx || EVP_DigestInit_ex(impl->ctx.get(), Algorithm(kind), nullptr) != 1) {
    return Fail("digest unavailable");
  }
  return Hasher(std::move(impl));
}

Result<void> Hasher::Update(std::string_view data) {
  // impl_ is null once the Hasher has been moved from.
  if (!impl_ || impl_->finished) return Fail("digest already finished");
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) {
    return Fail("digest update failed");
  }
  return {};
}

Result<std::string> Hasher::Finish() {
  if (!impl_ || impl_->finished) return Fail("digest already finished");
  // Set before the final call, so a failed Finish cannot be retried either.
  impl_->finished = true;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), md, &size) != 1) return Fail("digest final failed");
  // The length is passed explicitly since a raw digest may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(md), size);
}

}  // namespace quorvel::platform
