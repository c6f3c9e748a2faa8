#include "download/task_file.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "support/time_format.h"

namespace quorvel::download {
namespace {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// ---- encoding ----

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is not valid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A JSON string with the markup characters escaped, so that the file can be
// pasted into HTML safely. Bytes that are not valid UTF-8 become U+FFFD, because
// a reader rejects them and would then throw away the whole file.
void AppendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not copied yet
  std::size_t i = 0;
  auto copy_run = [&] { out.append(s, run, i - run); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
      copy_run();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: AppendHex4(out, c);  // markup and the other control characters
      }
      run = ++i;
      continue;
    }
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      copy_run();
      out += "\\ufffd";
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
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

class Writer {
 public:
  /// Continues a text at nesting `depth`; `first`: nothing written at that level yet.
  Writer(std::string& out, int depth, bool first) : out_(out), depth_(depth), first_(first) {}

  void Open(char bracket) {
    out_ += bracket;
    ++depth_;
    first_ = true;
  }
  void Close(char bracket) {
    --depth_;
    NewLine();
    out_ += bracket;
    first_ = false;
  }
  void Key(std::string_view key) {
    Separator();
    AppendString(out_, key);
    out_ += ": ";
  }
  void Element() { Separator(); }
  void String(std::string_view key, std::string_view v) {
    Key(key);
    AppendString(out_, v);
  }
  void Int(std::string_view key, std::int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Time(std::string_view key, TimePoint t) {
    Key(key);
    out_ += '"';
    out_ += FormatTaskTime(t);
    out_ += '"';
  }

 private:
  void Separator() {
    if (!first_) out_ += ',';
    first_ = false;
    NewLine();
  }
  void NewLine() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }

  std::string& out_;
  int depth_ = 0;
  bool first_ = true;
};

void WriteTask(Writer& w, const Task& t) {
  w.Element();
  w.Open('{');
  w.String("Status", t.Status);
  w.String("SavePath", t.SavePath);
  w.String("ErrorMsg", t.ErrorMsg);
  w.Key("OrderInfo");
  w.Open('{');
  w.String("OrderId", t.OrderInfo.OrderId);
  w.Int("CurrentFC", t.OrderInfo.CurrentFC);
  w.String("TargetDate", t.OrderInfo.TargetDate);
  w.String("ReferredDate", t.OrderInfo.ReferredDate);
  w.String("CustomerName", t.OrderInfo.CustomerName);
  w.String("CustomerPhone", t.OrderInfo.CustomerPhone);
  w.String("BabyName", t.OrderInfo.BabyName);
  w.String("TakeAddress", t.OrderInfo.TakeAddress);
  w.String("SpShopName", t.OrderInfo.SpShopName);
  w.Close('}');
  w.Key("ProductInfo");
  w.Open('{');
  w.Int("ID", t.ProductInfo.ID);
  w.String("Name", t.ProductInfo.Name);
  w.String("Size", t.ProductInfo.Size);
  w.Int("Sorting", t.ProductInfo.Sorting);
  w.String("FileName", t.ProductInfo.FileName);
  w.String("Address", t.ProductInfo.Address);
  w.Close('}');
  w.String("URL", t.URL);
  w.Time("CreatedAt", t.CreatedAt);
  w.Time("StartedAt", t.StartedAt);
  w.Time("FinishedAt", t.FinishedAt);
  w.String("FactoryDomain", t.FactoryDomain);
  w.Close('}');
}

// ---- decoding ----
//
// The file is read straight into tasks, without building a document tree first:
// at tens of thousands of tasks the tree costs more than the tasks themselves.
// The reader accepts exactly JSON (RFC 8259, UTF-8) and is strict about the
// types of the known keys; anything else is skipped after it has been checked.

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd, kInvalid };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
    default: return "nothing";
  }
}

Error WrongType(std::string_view where, std::string_view want, Kind got) {
  return Error("tasks file: " + std::string(where) + " must be " + std::string(want) + ", not " +
               std::string(KindName(got)));
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<std::vector<Task>> Tasks() {
    std::vector<Task> tasks;
    SkipSpace();
    const Kind top = Peek();
    if (top == Kind::kNull) {
      if (auto r = Literal("null"); !r) return Fail(r.error());
    } else if (top == Kind::kArray) {
      // About 900 bytes per task in the file's own layout.
      tasks.reserve(s_.size() / 900 + 1);
      ++p_;
      SkipSpace();
      if (Peek() == Kind::kEnd || s_[p_] != ']') {
        for (;;) {
          SkipSpace();
          Task& t = tasks.emplace_back();
          if (auto r = ReadTask(t); !r) return Fail(r.error());
          SkipSpace();
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          break;
        }
      }
      if (auto r = Expect(']'); !r) return Fail(r.error());
    } else if (top == Kind::kInvalid || top == Kind::kEnd) {
      return Fail(Syntax("a value"));
    } else {
      if (auto r = SkipValue(0); !r) return Fail(r.error());
      return Fail(WrongType("the task list", "an array", top));
    }
    SkipSpace();
    if (p_ != s_.size()) return Fail(Syntax("the end of the text"));
    return tasks;
  }

 private:
  static constexpr int kMaxDepth = 512;

  Error Syntax(std::string_view expected) const {
    return Error("tasks file: syntax error at byte " + std::to_string(p_) + ": expected " +
                 std::string(expected));
  }

  void SkipSpace() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++p_;
    }
  }

  Kind Peek() const {
    if (p_ >= s_.size()) return Kind::kEnd;
    switch (s_[p_]) {
      case 'n': return Kind::kNull;
      case 't':
      case 'f': return Kind::kBool;
      case '"': return Kind::kString;
      case '[': return Kind::kArray;
      case '{': return Kind::kObject;
      case '-': return Kind::kNumber;
      default: return s_[p_] >= '0' && s_[p_] <= '9' ? Kind::kNumber : Kind::kInvalid;
    }
  }

  Result<void> Expect(char c) {
    SkipSpace();
    if (p_ >= s_.size() || s_[p_] != c) return Fail(Syntax(std::string("'") + c + "'"));
    ++p_;
    return {};
  }

  Result<void> Literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return Fail(Syntax(word));
    p_ += word.size();
    return {};
  }

  // One JSON string, escapes decoded; `out` receives its UTF-8 text.
  Result<void> String(std::string& out) {
    out.clear();
    if (p_ >= s_.size() || s_[p_] != '"') return Fail(Syntax("a string"));
    ++p_;
    for (;;) {
      const std::size_t run = p_;
      while (p_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[p_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(s_, run, p_ - run);
      if (p_ >= s_.size()) return Fail(Syntax("the end of a string"));
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return {};
      }
      if (c < 0x20) return Fail(Syntax("an escaped control character"));
      if (c >= 0x80) {
        const std::size_t n = Utf8Length(s_, p_);
        if (n == 0) return Fail(Syntax("valid UTF-8"));
        out.append(s_, p_, n);
        p_ += n;
        continue;
      }
      if (auto r = Escape(out); !r) return r;
    }
  }

  Result<void> Escape(std::string& out) {
    ++p_;  // the backslash
    if (p_ >= s_.size()) return Fail(Syntax("an escape"));
    const char e = s_[p_++];
    switch (e) {
      case '"': out += '"'; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'u': break;
      default: return Fail(Syntax("a valid escape"));
    }
    unsigned cp = 0;
    if (!Hex4(cp)) return Fail(Syntax("four hex digits"));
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

  bool Hex4(unsigned& v) {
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

  static void AppendUtf8(std::string& out, unsigned cp) {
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

  // A JSON number; `integral` tells whether it has neither fraction nor exponent.
  Result<std::string_view> Number(bool& integral) {
    const std::size_t start = p_;
    if (p_ < s_.size() && s_[p_] == '-') ++p_;
    auto digits = [&] {
      const std::size_t from = p_;
      while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
      return p_ - from;
    };
    const std::size_t int_start = p_;
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[int_start] == '0')) return Fail(Syntax("a number"));
    integral = true;
    if (p_ < s_.size() && s_[p_] == '.') {
      ++p_;
      integral = false;
      if (digits() == 0) return Fail(Syntax("fraction digits"));
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      integral = false;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (digits() == 0) return Fail(Syntax("exponent digits"));
    }
    return s_.substr(start, p_ - start);
  }

  /// Checks and passes over one value of any kind.
  Result<void> SkipValue(int depth) {
    if (depth > kMaxDepth) return Fail(Syntax("less nesting"));
    SkipSpace();
    switch (Peek()) {
      case Kind::kNull: return Literal("null");
      case Kind::kBool: return Literal(s_[p_] == 't' ? "true" : "false");
      case Kind::kNumber: {
        bool integral = false;
        if (auto r = Number(integral); !r) return Fail(r.error());
        return {};
      }
      case Kind::kString: return String(scratch_);
      case Kind::kArray: {
        ++p_;
        SkipSpace();
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return {};
        }
        for (;;) {
          if (auto r = SkipValue(depth + 1); !r) return r;
          SkipSpace();
          if (p_ < s_.size() && s_[p_] == ',') {
            ++p_;
            continue;
          }
          return Expect(']');
        }
      }
      case Kind::kObject: {
        return Members([&](std::string_view) { return SkipValue(depth + 1); });
      }
      default: return Fail(Syntax("a value"));
    }
  }

  /// Walks the members of an object; `member(key)` reads each value.
  template <typename F>
  Result<void> Members(F&& member) {
    ++p_;  // the opening brace
    SkipSpace();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return {};
    }
    std::string key;
    for (;;) {
      SkipSpace();
      if (auto r = String(key); !r) return r;
      if (auto r = Expect(':'); !r) return r;
      SkipSpace();
      if (auto r = member(std::string_view(key)); !r) return r;
      SkipSpace();
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        continue;
      }
      return Expect('}');
    }
  }

  // Each reader resets the field to empty when the value is null (a missing key
  // leaves it as it was: empty, since every task starts empty).
  Result<void> ReadString(std::string_view key, std::string& out) {
    const Kind k = Peek();
    if (k == Kind::kNull) {
      out.clear();
      return Literal("null");
    }
    if (k != Kind::kString) {
      if (auto r = SkipValue(0); !r) return r;
      return Fail(WrongType(key, "a string", k));
    }
    return String(out);
  }

  Result<void> ReadInt(std::string_view key, std::int64_t& out) {
    const Kind k = Peek();
    if (k == Kind::kNull) {
      out = 0;
      return Literal("null");
    }
    if (k != Kind::kNumber) {
      if (auto r = SkipValue(0); !r) return r;
      return Fail(WrongType(key, "an integer", k));
    }
    bool integral = false;
    auto text = Number(integral);
    if (!text) return Fail(text.error());
    if (!integral) return Fail(WrongType(key, "an integer", Kind::kNumber));
    const bool negative = text->front() == '-';
    std::uint64_t magnitude = 0;
    for (char c : text->substr(negative ? 1 : 0)) {
      const auto d = static_cast<std::uint64_t>(c - '0');
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        return Fail(Error("tasks file: " + std::string(key) + " is out of range"));
      }
      magnitude = magnitude * 10 + d;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) {
      return Fail(Error("tasks file: " + std::string(key) + " is out of range"));
    }
    out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return {};
  }

  Result<void> ReadTime(std::string_view key, TimePoint& out) {
    const Kind k = Peek();
    if (k == Kind::kNull) {
      out = kZeroTime;
      return Literal("null");
    }
    if (k != Kind::kString) {
      if (auto r = SkipValue(0); !r) return r;
      return Fail(WrongType(key, "a time text", k));
    }
    if (auto r = String(scratch_); !r) return r;
    const std::string& text = scratch_;
    if (text == kZeroTimeText) {
      out = kZeroTime;
      return {};
    }
    // The system clock spans roughly the years 1678 to 2261; an instant outside
    // that cannot be a task's time and reads as unset.
    int year = 0;
    for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') {
        year = -1;
        break;
      }
      year = year * 10 + (text[i] - '0');
    }
    if (year >= 0 && text.size() >= 4 && (year < 1679 || year > 2261)) {
      out = kZeroTime;
      return {};
    }
    const auto parsed = support::ParseRFC3339(text);
    if (!parsed) return Fail(Error("tasks file: " + std::string(key) + " is not a time: " + text));
    out = *parsed;
    return {};
  }

  /// An object-valued key: null resets the part, anything but an object is damage.
  template <typename Part, typename F>
  Result<void> ReadPart(std::string_view key, Part& part, F&& member) {
    const Kind k = Peek();
    part = Part{};  // of two equal keys the later wins whole
    if (k == Kind::kNull) return Literal("null");
    if (k != Kind::kObject) {
      if (auto r = SkipValue(0); !r) return r;
      return Fail(WrongType(key, "an object", k));
    }
    return Members(member);
  }

  Result<void> ReadOrder(std::string_view key, OrderInfo& o) {
    if (key == "OrderId") return ReadString(key, o.OrderId);
    if (key == "CurrentFC") return ReadInt(key, o.CurrentFC);
    if (key == "TargetDate") return ReadString(key, o.TargetDate);
    if (key == "ReferredDate") return ReadString(key, o.ReferredDate);
    if (key == "CustomerName") return ReadString(key, o.CustomerName);
    if (key == "CustomerPhone") return ReadString(key, o.CustomerPhone);
    if (key == "BabyName") return ReadString(key, o.BabyName);
    if (key == "TakeAddress") return ReadString(key, o.TakeAddress);
    if (key == "SpShopName") return ReadString(key, o.SpShopName);
    return SkipValue(1);
  }

  Result<void> ReadProduct(std::string_view key, ProductInfo& p) {
    if (key == "ID") return ReadInt(key, p.ID);
    if (key == "Name") return ReadString(key, p.Name);
    if (key == "Size") return ReadString(key, p.Size);
    if (key == "Sorting") return ReadInt(key, p.Sorting);
    if (key == "FileName") return ReadString(key, p.FileName);
    if (key == "Address") return ReadString(key, p.Address);
    return SkipValue(1);
  }

  Result<void> ReadTask(Task& t) {
    const Kind k = Peek();
    if (k == Kind::kNull) return Literal("null");  // an empty task, as written by older files
    if (k != Kind::kObject) {
      if (k == Kind::kInvalid || k == Kind::kEnd) return Fail(Syntax("a value"));
      if (auto r = SkipValue(0); !r) return r;
      return Fail(WrongType("a task", "an object", k));
    }
    return Members([&](std::string_view key) -> Result<void> {
      if (key == "Status") return ReadString(key, t.Status);
      if (key == "SavePath") return ReadString(key, t.SavePath);
      if (key == "ErrorMsg") return ReadString(key, t.ErrorMsg);
      if (key == "OrderInfo") {
        return ReadPart(key, t.OrderInfo, [&](std::string_view k2) { return ReadOrder(k2, t.OrderInfo); });
      }
      if (key == "ProductInfo") {
        return ReadPart(key, t.ProductInfo,
                        [&](std::string_view k2) { return ReadProduct(k2, t.ProductInfo); });
      }
      if (key == "URL") return ReadString(key, t.URL);
      if (key == "CreatedAt") return ReadTime(key, t.CreatedAt);
      if (key == "StartedAt") return ReadTime(key, t.StartedAt);
      if (key == "FinishedAt") return ReadTime(key, t.FinishedAt);
      if (key == "FactoryDomain") return ReadString(key, t.FactoryDomain);
      return SkipValue(1);
    });
  }

  std::string_view s_;
  std::size_t p_ = 0;
  std::string scratch_;
};
}  // namespace

std::string FormatTaskTime(TimePoint t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return support::FormatRFC3339(t);
}

TaskListWriter::TaskListWriter(std::string& out) : out_(out) {}

void TaskListWriter::Add(const Task& task) {
  Writer w(out_, 1, count_ == 0);
  if (count_ == 0) out_ += '[';
  WriteTask(w, task);
  ++count_;
}

void TaskListWriter::AddEncoded(std::string_view element) {
  if (count_ == 0) {
    // The first element has no comma before it.
    out_ += '[';
    element.remove_prefix(1);
  }
  out_ += element;
  ++count_;
}

std::string EncodeTaskElement(const Task& task) {
  std::string out;
  Writer w(out, 1, false);
  WriteTask(w, task);
  return out;
}

void TaskListWriter::Finish() {
  if (count_ == 0) {
    out_ += "null";
    return;
  }
  out_ += "\n]";
}

std::string EncodeTasks(const std::vector<Task>& tasks) {
  std::string out;
  out.reserve(tasks.size() * 900 + 4);
  TaskListWriter list(out);
  for (const auto& t : tasks) list.Add(t);
  list.Finish();
  return out;
}

Result<std::vector<Task>> DecodeTasks(std::string_view text) {
  return Reader(text).Tasks();
}

}  // namespace quorvel::download
