// Small text rules shared by every module: UTF-8 validity, trimming and ASCII
// case-insensitive comparison. Pure functions on byte strings, safe from any
// thread; nothing here allocates except the functions returning std::string.
//
// Case rules are ASCII only on purpose: every caller compares protocol tokens
// (header names, schemes, keys), and the program runs in the "C" locale, where
// std::tolower changes nothing else either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::support {

/// The white space that text files and command output use: space, tab, CR, LF,
/// VT and FF (std::isspace in the "C" locale).
inline constexpr std::string_view kAsciiSpace = " \t\r\n\v\f";
/// The optional white space around HTTP header fields and their parts.
inline constexpr std::string_view kHttpSpace = " \t";

/// Length of the well-formed UTF-8 sequence that starts at `text[i]`, or 0 when
/// none does: no overlong forms, no surrogates, nothing above U+10FFFF, not cut
/// short. An ASCII byte is a sequence of length 1. Inline: the JSON reader and
/// writer call it for every non-ASCII character of large texts.
[[nodiscard]] inline std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return 1;
  // The second byte's range narrows for the leads that could start an overlong
  // form (E0, F0), a surrogate (ED) or a code point above U+10FFFF (F4).
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

/// Whether `text` is well-formed UTF-8 throughout (see Utf8SequenceLength).
[[nodiscard]] bool IsValidUtf8(std::string_view text);

/// `text` without the characters of `space` at its start and at its end.
[[nodiscard]] std::string_view Trim(std::string_view text, std::string_view space = kAsciiSpace);
[[nodiscard]] std::string_view TrimStart(std::string_view text,
                                         std::string_view space = kAsciiSpace);
[[nodiscard]] std::string_view TrimEnd(std::string_view text, std::string_view space = kAsciiSpace);
/// An HTTP field value without the spaces and tabs around it.
[[nodiscard]] inline std::string_view TrimHttpSpace(std::string_view text) {
  return Trim(text, kHttpSpace);
}

[[nodiscard]] constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string AsciiLower(std::string_view text);
[[nodiscard]] std::string AsciiUpper(std::string_view text);

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
[[nodiscard]] bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace quorvel::support
