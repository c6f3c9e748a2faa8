/*
 * Writes escaped JSON strings, and checks and decodes JSON text in one forward pass. On the
 * reading side p_ is the only cursor: a method starts at the byte it points to and moves it past
 * what was accepted, and syntax errors quote its current offset. SkipValue picks a branch from
 * Peek and recurses through arrays and, by way of Members, objects; strings hand their backslashes
 * to Escape, which relies on Hex4 and AppendUtf8. Failures travel up as Result values and nothing
 * rewinds the cursor, so a failed read cannot simply be tried again.
 */
#include "support/json.h"

#include <array>
#include <limits>

#include "support/text.h"

namespace quorvel::support::json {
namespace {

// Bounds the recursion of SkipValue, and with it the stack that a deeply bracketed text can use.
constexpr int kMaxDepth = 512;

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// The lead byte tells the length and each further byte carries six bits: U+20AC becomes E2 82 AC.
// Surrogates are not checked here, so Escape has to pair or refuse them first.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ASCII bytes that stand for themselves inside a JSON string written here.
// (IsPlainAscii as a table, for the inner loop.)
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> plain{};
  for (unsigned c = 0; c < 0x80; ++c) plain[c] = IsPlainAscii(static_cast<char>(c));
  return plain;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not copied yet
  std::size_t i = 0;
  // Bytes from run up to i are pending. A branch that replaces input must flush them before
  // writing its escape and then move run past what it replaced, or bytes would be lost or doubled.
  auto copy_run = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainAscii[c]) {
        ++i;
        continue;
      }
      copy_run();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendHex4(out, c);  // markup and the other control characters
      }
      run = ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      copy_run();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The two are E2 80 A8 and E2 80 A9; the mask 0xFE drops the one bit that differs, and the
      // last byte then picks the escape.
      copy_run();
      AppendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      run = i += 3;
      continue;
    }
    i += n;
  }
  copy_run();
  out += '"';
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    default:
      return "nothing";
  }
}

Error Reader::Syntax(std::string_view expected) const {
  return Damage("syntax error at byte " + std::to_string(p_) + ": expected " +
                std::string(expected));
}

Error Reader::WrongType(std::string_view where, std::string_view want, Kind got) const {
  return Damage(std::string(where) + " must be " + std::string(want) + ", not " +
                std::string(KindName(got)));
}

Error Reader::Damage(std::string_view text) const {
  return Error(std::string(what_) + ": " + std::string(text));
}

Result<void> Reader::Expect(char c) {
  SkipSpace();
  if (!Consume(c)) return Fail(Syntax(std::string("'") + c + "'"));
  return {};
}

Result<void> Reader::Literal(std::string_view word) {
  // A word cut short by the end of the text compares unequal. The byte after the word is not
  // looked at: "nullx" passes and leaves the x to the caller.
  if (s_.substr(p_, word.size()) != word) return Fail(Syntax(word));
  p_ += word.size();
  return {};
}

Result<void> Reader::String(std::string& out) {
  // Earlier content is replaced, not extended; after a failure out may hold the part decoded so
  // far.
  out.clear();
  if (!Consume('"')) return Fail(Syntax("a string"));
  for (;;) {
    const std::size_t run = p_;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    // Plain bytes are copied as one run; the byte that stopped the scan then selects the case
    // below.
    out.append(s_, run, p_ - run);
    if (p_ >= s_.size()) return Fail(Syntax("the end of a string"));
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c < 0x20) return Fail(Syntax("an escaped control character"));
    if (c >= 0x80) {
      const std::size_t n = Utf8SequenceLength(s_, p_);
      if (n == 0) return Fail(Syntax("valid UTF-8"));
      out.append(s_, p_, n);
      p_ += n;
      continue;
    }
    // Quote, control and non-ASCII bytes are dealt with above, so this byte is a backslash, as
    // Escape requires.
    if (auto r = Escape(out); !r) return r;
  }
}

Result<void> Reader::Escape(std::string& out) {
  ++p_;  // the backslash
  if (p_ >= s_.size()) return Fail(Syntax("an escape"));
  const char e = s_[p_++];
  switch (e) {
    case '"':
      out += '"';
      return {};
    case '\\':
      out += '\\';
      return {};
    case '/':
      out += '/';
      return {};
    case 'b':
      out += '\b';
      return {};
    case 'f':
      out += '\f';
      return {};
    case 'n':
      out += '\n';
      return {};
    case 'r':
      out += '\r';
      return {};
    case 't':
      out += '\t';
      return {};
    case 'u':
      break;
    default:
      return Fail(Syntax("a valid escape"));
  }
  unsigned cp = 0;
  if (!Hex4(cp)) return Fail(Syntax("four hex digits"));
  // A trailing half with no leading half before it names no character and has no valid UTF-8 form.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail(Syntax("a leading surrogate"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    unsigned low = 0;
    if (s_.substr(p_, 2) != "\\u") return Fail(Syntax("a trailing surrogate"));
    p_ += 2;
    if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return Fail(Syntax("a trailing surrogate"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  AppendUtf8(out, cp);
  return {};
}

bool Reader::Hex4(unsigned& v) {
  if (p_ + 4 > s_.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = s_[p_++];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

Result<std::string_view> Reader::Number(bool& integral) {
  const std::size_t start = p_;
  if (p_ < s_.size() && s_[p_] == '-') ++p_;
  auto digits = [&] {
    const std::size_t from = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    return p_ - from;
  };
  const std::size_t int_start = p_;
  const std::size_t n = digits();
  // JSON allows no leading zeros: "0" and "-0" pass, "007" does not. The sign is left out of the
  // count because int_start lies after it.
  if (n == 0 || (n > 1 && s_[int_start] == '0')) return Fail(Syntax("a number"));
  integral = true;
  if (Consume('.')) {
    integral = false;
    if (digits() == 0) return Fail(Syntax("fraction digits"));
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    ++p_;
    integral = false;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    if (digits() == 0) return Fail(Syntax("exponent digits"));
  }
  // The result is a view into the text being read, so it must not outlive that text. Whatever
  // follows the number is left for the caller to judge.
  return s_.substr(start, p_ - start);
}

Result<std::int64_t> Reader::Int(std::string_view key) {
  bool integral = false;
  auto text = Number(integral);
  if (!text) return Fail(text.error());
  if (!integral) return Fail(WrongType(key, "an integer", Kind::kNumber));
  const bool negative = text->front() == '-';
  std::uint64_t magnitude = 0;
  for (char c : text->substr(negative ? 1 : 0)) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
    // 1844674407370955161 a next digit 5 just fits in 64 bits, while 6 lowers the limit to
    // 1844674407370955160 and fails.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return Fail(Damage(std::string(key) + " is out of range"));
    }
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only after a minus
  // sign.
  if (magnitude > kMax + (negative ? 1 : 0)) {
    return Fail(Damage(std::string(key) + " is out of range"));
  }
  // Negating while still unsigned avoids signed overflow for the lowest value, whose magnitude has
  // no positive int64 counterpart.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

Result<void> Reader::SkipValue(int depth) {
  if (depth > kMaxDepth) return Fail(Syntax("less nesting"));
  SkipSpace();
  switch (Peek()) {
    case Kind::kNull:
      return Literal("null");
    case Kind::kBool:
      return Literal(s_[p_] == 't' ? "true" : "false");
    case Kind::kNumber: {
      bool integral = false;
      if (auto r = Number(integral); !r) return Fail(r.error());
      return {};
    }
    case Kind::kString:
      // The string is decoded in full so that bad escapes and bad UTF-8 are found in skipped
      // values too; the shared scratch_ can reuse its capacity.
      return String(scratch_);
    case Kind::kArray: {
      ++p_;
      SkipSpace();
      if (Consume(']')) return {};
      for (;;) {
        // After a comma another value is required, so "[1,]" fails here: Peek finds ']' where a
        // value should start.
        if (auto r = SkipValue(depth + 1); !r) return r;
        SkipSpace();
        if (Consume(',')) continue;
        return Expect(']');
      }
    }
    case Kind::kObject: {
      return Members([&](std::string_view) { return SkipValue(depth + 1); });
    }
    default:
      return Fail(Syntax("a value"));
  }
}

}  // namespace quorvel::support::json
