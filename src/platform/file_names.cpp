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
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" ||
      up == "CONOUT$") {
    return true;
  }
  if (!up.starts_with("COM") && !up.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(up).substr(3);
  // Windows also takes the superscript digits 1-3 (UTF-8 C2 B9, C2 B2, C2 B3) as port numbers.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool SameFileName(std::string_view a, std::string_view b) {
  if (!kWindowsFileNames) return a == b;
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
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
