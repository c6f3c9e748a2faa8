/*
 * Writes each byte as two hex digits, high half first.
 */
#include "platform/digest.h"

namespace quorvel::platform {

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Unsigned keeps the index non-negative: 0xAF gives 10 and 15, "af".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4U];
    out += kDigits[b & 0x0fU];
  }
  return out;
}

}  // namespace quorvel::platform
