// Shared by the archive, entry-name and file-copy tests: ZIP archives written
// byte by byte, a listing of an unpacked tree, and a sandbox to put files in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8_path.h"
#include "testing/testing.h"

namespace quorvel::support {
namespace fs = std::filesystem;

// A ZIP archive of stored entries written byte by byte, so names reach the file
// exactly as given (raw bytes, with or without the UTF-8 flag).
struct RawEntry {
  std::string name;
  std::string data;
  bool utf8_flag = false;
  bool dos = false;  ///< "made by" MS-DOS, as Windows archivers write
};

inline std::uint32_t Crc32(const std::string& data) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::string RawZip(const std::vector<RawEntry>& entries) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string body;
  std::string directory;
  for (const RawEntry& e : entries) {
    const std::uint32_t crc = Crc32(e.data);
    const std::uint32_t flags = e.utf8_flag ? 0x800 : 0;
    const auto size = static_cast<std::uint32_t>(e.data.size());
    const auto name_size = static_cast<std::uint32_t>(e.name.size());
    const auto offset = static_cast<std::uint32_t>(body.size());
    le(body, 0x04034b50, 4), le(body, 20, 2), le(body, flags, 2), le(body, 0, 2);
    le(body, 0, 4), le(body, crc, 4), le(body, size, 4), le(body, size, 4);
    le(body, name_size, 2), le(body, 0, 2);
    body += e.name + e.data;
    le(directory, 0x02014b50, 4), le(directory, e.dos ? 0x0014 : 0x0314, 2), le(directory, 20, 2);
    le(directory, flags, 2), le(directory, 0, 2), le(directory, 0, 4), le(directory, crc, 4);
    le(directory, size, 4), le(directory, size, 4), le(directory, name_size, 2);
    le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2), le(directory, 0, 2);
    le(directory, 0100644u << 16, 4), le(directory, offset, 4);
    directory += e.name;
  }
  std::string out = body + directory;
  const auto count = static_cast<std::uint32_t>(entries.size());
  le(out, 0x06054b50, 4), le(out, 0, 2), le(out, 0, 2), le(out, count, 2), le(out, count, 2);
  le(out, static_cast<std::uint32_t>(directory.size()), 4);
  le(out, static_cast<std::uint32_t>(body.size()), 4), le(out, 0, 2);
  return out;
}

inline std::string Noise(std::size_t size) {
  std::mt19937 rng(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

inline std::vector<std::string> ListTree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::u8string u8 = entry.path().lexically_relative(root).generic_u8string();
    std::string rel(u8.begin(), u8.end());
    if (entry.is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Names = std::vector<std::string>;

// A relative path from UTF-8 text (a plain string would go through the ANSI
// code page on Windows).
inline fs::path Utf8(std::string_view text) { return platform::PathFromUtf8(text); }

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path Put(const std::string& name, const std::string& bytes) {
    testing::WriteFile(sandbox_ / name, bytes);
    return sandbox_ / name;
  }
  fs::path dest() const { return sandbox_ / "dest"; }

  testing::Sandbox sandbox_;
};

}  // namespace quorvel::support
