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
