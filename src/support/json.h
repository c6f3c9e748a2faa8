// JSON written and read by hand, for the texts that are too large or too hot for
// a document tree: the task file (tens of thousands of tasks, read straight
// into records) and the task listing (written row by row into reply pieces).
// Small documents keep using nlohmann/json.
//
// Writing: one escaping rule for every text the program writes this way (see
// AppendString). Reading: a pull reader over one text; a caller walks the
// values it knows and lets the reader check and skip the rest. Errors name
// the text being read ("<what>: ...") and the byte offset of a syntax error.
// Neither class locks anything: one thread uses an instance at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::support::json {

/// Appends `text` as a JSON string. Besides what JSON requires, '<', '>' and
/// '&' and the line separators U+2028 and U+2029 are written as \u escapes, so
/// the text can be pasted into HTML and script safely; bytes that are not
/// valid UTF-8 become \ufffd, because a reader rejects them and would then
/// throw away the whole text. \n, \r and \t keep their short escapes; other
/// control characters are written as \u00xx.
void AppendString(std::string& out, std::string_view text);

/// Whether `c` stands for itself inside a string written by AppendString.
[[nodiscard]] constexpr bool IsPlainAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

/// A member name fixed in the code. Checked when the program is compiled to
/// need no escaping, so the writer copies it as it stands: escaping every key
/// of a ten-thousand-row listing at run time costs a fifth of its time.
class Name {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): names are written as literals
  consteval Name(const char* text) : text_(text) {
    for (const char c : text_) {
      if (!IsPlainAscii(c)) throw "a member name must need no escaping";
    }
  }
  [[nodiscard]] constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

/// Writes values into `out` as they come, without a tree. Keys and separators
/// are placed by the writer; the caller opens and closes the containers.
class Writer {
 public:
  enum class Layout {
    kCompact,   ///< no white space at all
    kIndented,  ///< a new line and two spaces per level before each member and
                ///< each closing bracket, ": " after keys
  };

  /// Continues a text at nesting `depth`; `first`: nothing has been written at
  /// that level yet (so the next value gets no comma).
  explicit Writer(std::string& out, Layout layout = Layout::kCompact, int depth = 0,
                  bool first = true)
      : out_(out), layout_(layout), depth_(depth), first_(first) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }

  /// A member's key; its value follows.
  void Key(Name key) {
    Separator();
    out_ += '"';
    out_ += key.text();
    out_ += layout_ == Layout::kIndented ? std::string_view("\": ") : std::string_view("\":");
    after_key_ = true;
  }

  void String(std::string_view value) {
    Value();
    AppendString(out_, value);
  }
  void Int(std::int64_t value) {
    Value();
    out_ += std::to_string(value);
  }
  void Null() {
    Value();
    out_ += "null";
  }
  /// A value already written as JSON.
  void Raw(std::string_view json) {
    Value();
    out_ += json;
  }

  /// A member: its key, then its value.
  void String(Name key, std::string_view value) {
    Key(key);
    String(value);
  }
  void Int(Name key, std::int64_t value) {
    Key(key);
    Int(value);
  }

 private:
  void Open(char bracket) {
    Value();
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void Close(char bracket) {
    --depth_;
    if (!first_) NewLine();
    out_ += bracket;
    first_ = false;
  }
  /// Before a value: a member's value follows its key directly, an element
  /// gets its separator.
  void Value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ > 0) Separator();
  }
  void Separator() {
    if (!first_) out_ += ',';
    first_ = false;
    NewLine();
  }
  void NewLine() {
    if (layout_ != Layout::kIndented) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  Layout layout_;
  int depth_;
  bool first_;
  bool after_key_ = false;
};

/// The kind of the value that starts at the reader's position.
enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

/// "null", "boolean", "number", "string", "array", "object"; "nothing" otherwise.
[[nodiscard]] std::string_view KindName(Kind kind);

/// Reads exactly JSON (RFC 8259, UTF-8), one value at a time.
class Reader {
 public:
  /// `what` names the text in error messages, e.g. "tasks file".
  Reader(std::string_view text, std::string_view what) : s_(text), what_(what) {}

  void SkipSpace() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }
  [[nodiscard]] Kind Peek() const {
    if (p_ >= s_.size()) return Kind::kEnd;
    switch (s_[p_]) {
      case 'n':
        return Kind::kNull;
      case 't':
      case 'f':
        return Kind::kBool;
      case '"':
        return Kind::kString;
      case '[':
        return Kind::kArray;
      case '{':
        return Kind::kObject;
      case '-':
        return Kind::kNumber;
      default:
        return s_[p_] >= '0' && s_[p_] <= '9' ? Kind::kNumber : Kind::kInvalid;
    }
  }
  /// Whether the next byte (no white space skipped) is `c`.
  [[nodiscard]] bool At(char c) const { return p_ < s_.size() && s_[p_] == c; }
  /// Passes over the next byte if it is `c`.
  [[nodiscard]] bool Consume(char c) {
    if (!At(c)) return false;
    ++p_;
    return true;
  }
  [[nodiscard]] bool AtEnd() const { return p_ >= s_.size(); }
  [[nodiscard]] std::size_t size() const { return s_.size(); }

  /// Skips white space, then expects `c`.
  [[nodiscard]] Result<void> Expect(char c);
  [[nodiscard]] Result<void> Literal(std::string_view word);
  /// One string, escapes decoded; `out` receives its UTF-8 text.
  [[nodiscard]] Result<void> String(std::string& out);
  /// One number as written; `integral`: it has neither fraction nor exponent.
  [[nodiscard]] Result<std::string_view> Number(bool& integral);
  /// One number that must be an integer in the range of int64; errors name `key`.
  [[nodiscard]] Result<std::int64_t> Int(std::string_view key);
  /// Checks and passes over one value of any kind, nested at most 512 deep.
  [[nodiscard]] Result<void> SkipValue(int depth = 0);

  /// Walks the members of the object at the position (its '{' not yet
  /// consumed); `member(key)` reads each value.
  template <typename F>
  [[nodiscard]] Result<void> Members(F&& member) {
    ++p_;  // the opening brace
    SkipSpace();
    if (Consume('}')) return {};
    std::string key;
    for (;;) {
      SkipSpace();
      if (auto r = String(key); !r) return r;
      if (auto r = Expect(':'); !r) return r;
      SkipSpace();
      if (auto r = member(std::string_view(key)); !r) return r;
      SkipSpace();
      if (Consume(',')) continue;
      return Expect('}');
    }
  }

  /// A syntax error at the position: "<what>: syntax error at byte N: expected X".
  [[nodiscard]] Error Syntax(std::string_view expected) const;
  /// "<what>: <where> must be <want>, not <kind of got>".
  [[nodiscard]] Error WrongType(std::string_view where, std::string_view want, Kind got) const;
  /// "<what>: <text>".
  [[nodiscard]] Error Damage(std::string_view text) const;

 private:
  [[nodiscard]] Result<void> Escape(std::string& out);
  [[nodiscard]] bool Hex4(unsigned& v);

  std::string_view s_;
  std::string_view what_;
  std::size_t p_ = 0;
  std::string scratch_;  // strings that are skipped
};

}  // namespace quorvel::support::json
