#include "platform/file_names.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace quorvel::platform {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool IsDeviceName(std::string_view stem) {
  const std::string up = Upper(stem);
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' &&
         up[3] <= '9';
}

}  // namespace

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      cp = lead & 0x07u;
    } else {
      return false;
    }
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Windows opens a device for CON, CON.txt and "CON .txt" alike, and drops trailing
// dots and spaces when it creates a file, so both are changed into names that
// stay ordinary files with the name the user sees.
std::string WindowsSafeName(std::string name) {
  const auto dot = name.find('.');
  std::string_view stem = std::string_view(name).substr(0, dot);
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // One character, not "_": GCC 12 at -O2 reports a false -Wrestrict inside
  // libstdc++ for inserting a literal.
  if (IsDeviceName(stem)) name.insert(stem.size(), 1, '_');
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) name += '_';
  return name;
}

}  // namespace quorvel::platform
