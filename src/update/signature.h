// Signed version files. An update is installed only when its version.ini is
// signed by a key this build trusts: whoever controls the update server, or any
// host in front of it, must not be able to run code on the workshop PCs.
//
// The signed message is the UTF-8 text of these lines, each ended by "\n":
//   quorvel-update-1
//   <product key>            e.g. quorvels-win_x64, kavupdate-linux_x64
//   <version>                the version key
//   <package file name>      the last element of the path of file_path
//   <size>                   the size key: the package's size in decimal bytes
//   <sha256>                 the sha256 key: its SHA-256, lowercase hex
// version.ini carries the signature as `sig` (Base64 of the 64-byte Ed25519
// signature) and the signing key's id as `key` (the first 16 hex digits of the
// SHA-256 of the raw 32-byte public key). The trusted keys come from the build
// (QUORVEL_UPDATE_KEY_PRIMARY / QUORVEL_UPDATE_KEY_BACKUP); nothing at run time
// adds to them or turns the check off. Cryptography is libsodium's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "update/update.h"

namespace quorvel::update {

struct TrustedKey {
  std::string id;      ///< 16 lowercase hex digits
  std::string raw;     ///< the 32-byte Ed25519 public key
  std::string base64;  ///< as the build gave it
};

/// The keys this build trusts, primary first.
[[nodiscard]] const std::vector<TrustedKey>& BuildTrustedKeys();

/// One line per trusted key, "<key id> <base64 key>\n", primary first: what
/// `quorvels update-keys` prints.
[[nodiscard]] std::string UpdateKeysText();

/// A trusted key from Base64 of its raw 32 bytes.
[[nodiscard]] Result<TrustedKey> MakeTrustedKey(std::string_view base64);

/// The first 16 hex digits of SHA-256 of `raw`.
[[nodiscard]] std::string KeyIdOf(std::string_view raw);

/// The message whose signature version.ini carries, for `info`'s Product,
/// Version, FileName, Size and Sha256Hash.
[[nodiscard]] std::string SignedMessage(const VersionInfo& info);

/// Checks that `info` is signed by one of `keys` for its own product. Fails with
/// a Chinese message that says why the update is refused.
[[nodiscard]] Result<void> VerifySignature(
    const VersionInfo& info, const std::vector<TrustedKey>& keys = BuildTrustedKeys());

/// Standard Base64 (with padding) decoded; fails on anything else.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

}  // namespace quorvel::update
