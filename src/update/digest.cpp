/*
 * Runs three hashers over one byte stream and, separately, encodes bytes as padded Base64. Chunks
 * go through Update in file order, then Finish turns the hasher states into hex, which
 * checkPackage compares with the version record. Base64Encode shares no state with the hashing.
 */
#include "update/digest.h"

#include "platform/digest.h"
#include "update/update.h"

namespace quorvel::update {

struct PackageDigest::Impl {
  // Each member holds a hasher or its creation error; the constructor cannot return one, so Update
  // or Finish reports it.
  Result<platform::Hasher> md5 = platform::Hasher::Create(platform::HashKind::kMd5);
  Result<platform::Hasher> sha1 = platform::Hasher::Create(platform::HashKind::kSha1);
  Result<platform::Hasher> sha256 = platform::Hasher::Create(platform::HashKind::kSha256);
};

PackageDigest::PackageDigest() : impl_(std::make_unique<Impl>()) {}

PackageDigest::~PackageDigest() = default;

Result<void> PackageDigest::Update(std::string_view data) {
  if (!impl_->md5) return Fail(impl_->md5.error());
  if (!impl_->sha1) return Fail(impl_->sha1.error());
  if (!impl_->sha256) return Fail(impl_->sha256.error());
  // A failure partway can leave the hashers having seen different bytes, so the caller must drop
  // the whole digest.
  if (auto ok = impl_->md5->Update(data); !ok) return ok;
  if (auto ok = impl_->sha1->Update(data); !ok) return ok;
  return impl_->sha256->Update(data);
}

Result<PackageDigest::Hex> PackageDigest::Finish() {
  if (!impl_->md5) return Fail(impl_->md5.error());
  if (!impl_->sha1) return Fail(impl_->sha1.error());
  auto md5 = impl_->md5->Finish();
  if (!md5) return Fail(md5.error());
  if (!impl_->sha256) return Fail(impl_->sha256.error());
  auto sha1 = impl_->sha1->Finish();
  if (!sha1) return Fail(sha1.error());
  auto sha256 = impl_->sha256->Finish();
  if (!sha256) return Fail(sha256.error());
  return Hex{platform::HexLower(*md5), platform::HexLower(*sha1), platform::HexLower(*sha256)};
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const auto n = (static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16) |
                   (static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8) |
                   static_cast<unsigned>(static_cast<unsigned char>(data[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, zero-filled on the right: "M" (0x4D) gives indexes 19 and 16, so
    // "TQ==", while "Ma" gives "TWE=".
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace quorvel::update
