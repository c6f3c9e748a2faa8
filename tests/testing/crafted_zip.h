// ZIP archives built byte by byte, for packages whose headers lie: entries that
// declare far more (or less) than their data holds once unpacked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::testing {

struct CraftedEntry {
  std::string name;
  /// Bytes the entry really unpacks to (zeros, in stored deflate blocks); more
  /// than the reader decodes at once, so checking the first bytes still passes.
  std::uint32_t real_size = 300000;
  /// What its headers claim once unpacked; from 4 GiB on written as Zip64.
  std::uint64_t declared_size = 0;
};

/// A deflated ZIP archive of `entries` whose headers carry the declared sizes.
/// The CRC fields are zero, so reading any entry to its end fails.
inline std::string CraftZip(const std::vector<CraftedEntry>& entries) {
  auto le = [](std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  std::string zip;
  std::string central;
  for (const auto& e : entries) {
    std::string data;  // stored deflate blocks of at most 65535 bytes
    std::uint32_t left = e.real_size;
    do {
      const auto n = static_cast<std::uint16_t>(left > 0xffff ? 0xffff : left);
      left -= n;
      data += left == 0 ? '\x01' : '\x00';
      le(data, n, 2);
      le(data, static_cast<std::uint16_t>(~n), 2);
      data.append(n, '\0');
    } while (left > 0);
    const bool zip64 = e.declared_size >= 0xffffffffULL;
    std::string extra;
    if (zip64) {
      le(extra, 0x0001, 2);
      le(extra, 16, 2);
      le(extra, e.declared_size, 8);
      le(extra, data.size(), 8);
    }
    const std::uint64_t offset = zip.size();
    le(zip, 0x04034b50, 4);
    le(zip, 45, 2);  // version needed
    le(zip, 0, 2);   // flags
    le(zip, 8, 2);   // deflate
    le(zip, 0, 4);   // time, date
    le(zip, 0, 4);   // crc
    le(zip, zip64 ? 0xffffffffULL : data.size(), 4);
    le(zip, zip64 ? 0xffffffffULL : e.declared_size, 4);
    le(zip, e.name.size(), 2);
    le(zip, extra.size(), 2);
    zip += e.name + extra + data;

    le(central, 0x02014b50, 4);
    le(central, 0x031e, 2);  // made by Unix, 3.0
    le(central, 45, 2);
    le(central, 0, 2);
    le(central, 8, 2);
    le(central, 0, 4);
    le(central, 0, 4);
    le(central, zip64 ? 0xffffffffULL : data.size(), 4);
    le(central, zip64 ? 0xffffffffULL : e.declared_size, 4);
    le(central, e.name.size(), 2);
    le(central, extra.size(), 2);
    le(central, 0, 2);  // comment
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    le(central, 0100644ULL << 16, 4);
    le(central, offset, 4);
    central += e.name + extra;
  }
  const std::uint64_t central_offset = zip.size();
  zip += central;
  le(zip, 0x06054b50, 4);
  le(zip, 0, 4);
  le(zip, entries.size(), 2);
  le(zip, entries.size(), 2);
  le(zip, central.size(), 4);
  le(zip, central_offset, 4);
  le(zip, 0, 2);
  return zip;
}

}  // namespace quorvel::testing
