// MD5, SHA-1 and SHA-256 of a package, computed together in one pass over its bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::update {

/// Feeds MD5, SHA-1 and SHA-256 at the same time.
class PackageDigest {
 public:
  PackageDigest();
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;

  [[nodiscard]] Result<void> Update(std::string_view data);
  /// Lowercase hexadecimal: 32 digits of MD5, 40 of SHA-1, 64 of SHA-256.
  struct Hex {
    std::string md5;
    std::string sha1;
    std::string sha256;
  };
  [[nodiscard]] Result<Hex> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::update
