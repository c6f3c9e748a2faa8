/*
 * Checks that a version file was signed by a key compiled into the build. VerifySignature first
 * refuses missing or malformed fields, then picks the key by its id, decodes the signature and
 * verifies it over the text that SignedMessage rebuilds from the fields. The key list is built on
 * first use and kept for the life of the process. Functions that call libsodium directly run
 * InitSodium first, except Verifies, which relies on its caller having done so.
 */
#include "update/signature.h"

#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/digest.h"

#ifndef QUORVEL_UPDATE_KEY_PRIMARY
#error "the build names the trusted update keys (cmake/UpdateKeys.cmake)"
#endif
#ifndef QUORVEL_UPDATE_KEY_BACKUP
#define QUORVEL_UPDATE_KEY_BACKUP ""
#endif

namespace quorvel::update {
namespace {

constexpr std::string_view kRefused = "更新被拒绝:";

// Every product key the release key signs for. A version file signed for one
// of the others is named as such, so a mix-up on the server is told apart from
// tampering.
constexpr std::string_view kKnownProducts[] = {"quorvels-win_x64", "quorvels-linux_x64",
                                               "kavupdate-win_x64", "kavupdate-linux_x64"};

// The static local makes initialization run once, even when several threads arrive together.
void InitSodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium cannot start\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// True for an empty string too, so the caller has to check the length itself.
bool IsLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// libsodium takes no length for the signature or the key, so `sig` must already hold 64 bytes and
// `key.raw` 32.
bool Verifies(const std::string& message, const std::string& sig, const TrustedKey& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.raw.data())) == 0;
}

}  // namespace

Result<std::string> Base64Decode(std::string_view text) {
  InitSodium();
  // Room for the largest result: the 88 characters of a 64-byte signature reserve 69 bytes, and
  // the resize below trims them to 64.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at a foreign character and still reports success, so the
  // end must be compared with the input's end to refuse trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Fail("invalid Base64");
  }
  out.resize(len);
  return out;
}

std::string KeyIdOf(std::string_view raw) {
  InitSodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  return platform::HexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

Result<TrustedKey> MakeTrustedKey(std::string_view base64) {
  auto raw = Base64Decode(base64);
  if (!raw || raw->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail("not Base64 of a 32-byte Ed25519 public key");
  }
  // Braced initializers are evaluated left to right, so the id is computed before `raw` is moved
  // away.
  return TrustedKey{KeyIdOf(*raw), std::move(*raw), std::string(base64)};
}

const std::vector<TrustedKey>& BuildTrustedKeys() {
  static const std::vector<TrustedKey> keys = [] {
    std::vector<TrustedKey> k;
    for (const std::string_view b64 : {std::string_view(QUORVEL_UPDATE_KEY_PRIMARY),
                                       std::string_view(QUORVEL_UPDATE_KEY_BACKUP)}) {
      // An empty entry would decode to zero bytes, fail MakeTrustedKey and abort the program.
      if (b64.empty()) continue;
      // The configure step has checked both; a bad one here is a broken build.
      auto key = MakeTrustedKey(b64);
      if (!key) {
        std::fputs("the build's update key is invalid\n", stderr);
        std::abort();
      }
      k.push_back(std::move(*key));
    }
    return k;
  }();
  return keys;
}

std::string UpdateKeysText() {
  std::string text;
  for (const auto& key : BuildTrustedKeys()) text += key.id + " " + key.base64 + "\n";
  return text;
}

std::string SignedMessage(const VersionInfo& info) {
  // Must match the signer's text byte for byte; a changed field order, separator or number format
  // invalidates existing signatures.
  return "quorvel-update-1\n" + info.Product + "\n" + info.Version + "\n" + info.FileName + "\n" +
         std::to_string(info.Size) + "\n" + info.Sha256Hash + "\n";
}

Result<void> VerifySignature(const VersionInfo& info, const std::vector<TrustedKey>& keys) {
  InitSodium();
  const std::string refused(kRefused);
  if (info.Sig.empty() && info.KeyId.empty()) return Fail(refused + "版本文件没有签名(sig、key)");
  if (info.Sig.empty()) return Fail(refused + "版本文件没有签名(sig)");
  if (info.KeyId.empty()) return Fail(refused + "版本文件没有签名密钥标识(key)");
  // Uppercase hex is refused as well; a size of zero passes.
  if (info.Size < 0 || info.Sha256Hash.size() != 64 || !IsLowerHex(info.Sha256Hash)) {
    return Fail(refused + "版本文件缺少有效的升级包大小(size)或SHA-256(sha256)");
  }
  const TrustedKey* key = nullptr;
  for (const auto& k : keys) {
    // The id only selects a key and proves nothing until the signature verifies.
    if (k.id == info.KeyId) key = &k;
  }
  if (key == nullptr) return Fail(refused + "版本文件的签名密钥不受信任(key=" + info.KeyId + ")");
  auto sig = Base64Decode(info.Sig);
  if (!sig || sig->size() != crypto_sign_BYTES) {
    return Fail(refused + "版本文件签名无效(sig格式错误)");
  }
  if (Verifies(SignedMessage(info), *sig, *key)) return {};
  // Only picks the error text: a match here still refuses the update.
  for (const std::string_view other : kKnownProducts) {
    if (other == info.Product) continue;
    VersionInfo as_other = info;
    as_other.Product = std::string(other);
    if (Verifies(SignedMessage(as_other), *sig, *key)) {
      return Fail(refused + "版本文件是为其他产品(" + std::string(other) + ")签名的,不是" +
                  info.Product);
    }
  }
  return Fail(refused + "版本文件签名无效,内容可能被篡改");
}

}  // namespace quorvel::update
