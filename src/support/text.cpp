/*
 * Checks UTF-8, trims, and maps ASCII case on byte strings. The trimming functions return views
 * into their input, so the caller must keep that text alive, while the case functions return new
 * strings.
 */
#include "support/text.h"

#include <algorithm>

namespace quorvel::support {

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text, i);
    // Zero also has to stop the loop because adding it would never advance i.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view TrimStart(std::string_view text, std::string_view space) {
  const auto first = text.find_first_not_of(space);
  // Text made only of space gives npos, which substr would reject by throwing.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string_view TrimEnd(std::string_view text, std::string_view space) {
  const auto last = text.find_last_not_of(space);
  return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::string_view Trim(std::string_view text, std::string_view space) {
  return TrimEnd(TrimStart(text, space), space);
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Ranges of different length are unequal, so a mere prefix does not match.
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace quorvel::support
