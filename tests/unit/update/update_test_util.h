// Helpers for the updater's tests: packages made with the zip and tar tools,
// digests of files, Base64 decoding, the fake external updater, and version
// records signed with the project's test key (or a throwaway one).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/testing.h"
#include "update/digest.h"
#include "update/signature.h"
#include "update/update.h"

namespace quorvel::update::test {

namespace fs = std::filesystem;

/// Runs a tool to the end in `cwd` and expects exit status 0.
inline void Run(const std::vector<std::string>& argv, const fs::path& cwd) {
  testing::ChildProcess::Options options;
  options.cwd = cwd;
  options.output_dir = cwd.parent_path();
  std::string out;
  std::string err;
  const auto status = testing::RunToEnd(argv, options, &out, &err);
  ASSERT_EQ(status, 0) << argv[0] << ": " << out << err;
}

/// Writes `files` (relative path -> content) into a fresh folder next to
/// `archive` and packs them: .zip with zip, .tar.gz/.tgz with tar, anything else
/// as a plain copy of the zip.
inline void MakePackage(const fs::path& archive, const std::map<std::string, std::string>& files) {
  const fs::path staging = archive.parent_path() / (archive.filename().string() + ".staging");
  fs::remove_all(staging);
  fs::create_directories(staging);
  for (const auto& [name, content] : files) testing::WriteFile(staging / name, content);
  fs::create_directories(archive.parent_path());
  fs::remove(archive);
  const std::string name = archive.filename().string();
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    Run({"/usr/bin/tar", "-czf", archive.string(), "."}, staging);
  } else {
    const fs::path zip = archive.string() + ".zip";
    fs::remove(zip);
    Run({"/usr/bin/zip", "-qr", zip.string(), "."}, staging);
    fs::rename(zip, archive);
  }
  fs::remove_all(staging);
}

struct Digests {
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::int64_t size = -1;
};

inline Digests DigestOf(const std::string& data) {
  PackageDigest d;
  EXPECT_TRUE(d.Update(data).has_value());
  auto hex = d.Finish();
  EXPECT_TRUE(hex.has_value());
  return {hex->md5, hex->sha1, hex->sha256, static_cast<std::int64_t>(data.size())};
}

/// An Ed25519 key pair: libsodium's 64-byte secret key and the 32-byte public key.
struct SigningKey {
  std::string secret;
  std::string public_key;
  [[nodiscard]] std::string Id() const { return KeyIdOf(public_key); }
};

/// The project's test key (tests/keys/update-test.pem: its PKCS#8 DER ends with
/// the 32-byte seed), which the default build trusts.
inline const SigningKey& TestKey() {
  static const SigningKey key = [] {
    std::string pem = testing::ReadFile(QUORVEL_TEST_UPDATE_KEY);
    std::string body;
    std::istringstream lines(pem);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.starts_with("-----")) body += line;
    }
    auto der = Base64Decode(body);
    EXPECT_TRUE(der.has_value() && der->size() >= 32);
    const std::string seed = der->substr(der->size() - 32);
    SigningKey k{std::string(crypto_sign_SECRETKEYBYTES, '\0'),
                 std::string(crypto_sign_PUBLICKEYBYTES, '\0')};
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                             reinterpret_cast<unsigned char*>(k.secret.data()),
                             reinterpret_cast<const unsigned char*>(seed.data()));
    return k;
  }();
  return key;
}

/// A fresh key no build trusts.
inline SigningKey ThrowawayKey() {
  SigningKey k{std::string(crypto_sign_SECRETKEYBYTES, '\0'),
               std::string(crypto_sign_PUBLICKEYBYTES, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                      reinterpret_cast<unsigned char*>(k.secret.data()));
  return k;
}

inline std::string SignText(const std::string& message, const SigningKey& key) {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(key.secret.data()));
  return sig;
}

/// Fills the signed fields of `info` for `product` and the package `d` (FileName
/// from TempFile) and signs them with `key`.
inline void SignInfo(VersionInfo& info, std::string_view product, const Digests& d,
                     const SigningKey& key = TestKey()) {
  info.Product = std::string(product);
  info.FileName = info.TempFile.filename().string();
  info.Size = d.size;
  info.Sha256Hash = d.sha256;
  info.Md5Hash = d.md5;
  info.ShaHash = d.sha1;
  info.KeyId = key.Id();
  info.Sig = update::Base64Encode(SignText(SignedMessage(info), key));
}

inline std::string Base64Encode(const std::string& raw) { return update::Base64Encode(raw); }

inline Digests DigestOfFile(const fs::path& p) { return DigestOf(testing::ReadFile(p)); }

inline std::string Base64Decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto pos = kAlphabet.find(c);
    if (pos == std::string::npos) return "<invalid base64>";
    buffer = (buffer << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  return out;
}

/// Installs the fake external updater as root/<exec name>, answering `version`
/// with `version` (and exiting with `exit_status`).
inline fs::path InstallFakeUpdater(const fs::path& root, const std::string& exec_name,
                                   const std::string& version = "1.0.0", int exit_status = 0) {
  const fs::path exe = root / exec_name;
  fs::create_directories(root);
  fs::copy_file(QUORVEL_FAKE_KAVUPDATE, exe, fs::copy_options::overwrite_existing);
  testing::WriteFile(exe.string() + ".version", version + "\n");
  testing::WriteFile(exe.string() + ".exit", std::to_string(exit_status));
  return exe;
}

}  // namespace quorvel::update::test
