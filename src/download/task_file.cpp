#include "download/task_file.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/time_format.h"

namespace quorvel::download {
namespace {

using nlohmann::json;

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
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': AppendHex4(out, c); break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script parsers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      AppendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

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

std::string TypeName(const json& v) { return v.type_name(); }

Error WrongType(std::string_view where, std::string_view want, const json& v) {
  return Error("tasks file: " + std::string(where) + " must be " + std::string(want) + ", not " +
               TypeName(v));
}

// Each reader leaves the field as it is when the key is missing or null.
Result<void> ReadString(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(WrongType(key, "a string", *it));
  out = it->get_ref<const std::string&>();
  return {};
}

Result<void> ReadInt(const json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(Error(std::string("tasks file: ") + key + " is out of range"));
    }
    out = static_cast<std::int64_t>(v);
    return {};
  }
  if (!it->is_number_integer()) return Fail(WrongType(key, "an integer", *it));
  out = it->get<std::int64_t>();
  return {};
}

Result<void> ReadTime(const json& obj, const char* key, TimePoint& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(WrongType(key, "a time text", *it));
  const auto& text = it->get_ref<const std::string&>();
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
  if (!parsed) return Fail(Error(std::string("tasks file: ") + key + " is not a time: " + text));
  out = *parsed;
  return {};
}

Result<void> RequireObject(const json& obj, const char* key, const json*& found) {
  found = nullptr;
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(WrongType(key, "an object", *it));
  found = &*it;
  return {};
}

Result<Task> ReadTask(const json& v) {
  Task t;
  if (v.is_null()) return t;
  if (!v.is_object()) return Fail(WrongType("a task", "an object", v));
  for (auto r : {ReadString(v, "Status", t.Status), ReadString(v, "SavePath", t.SavePath),
                 ReadString(v, "ErrorMsg", t.ErrorMsg), ReadString(v, "URL", t.URL),
                 ReadTime(v, "CreatedAt", t.CreatedAt), ReadTime(v, "StartedAt", t.StartedAt),
                 ReadTime(v, "FinishedAt", t.FinishedAt),
                 ReadString(v, "FactoryDomain", t.FactoryDomain)}) {
    if (!r) return Fail(r.error());
  }
  const json* order = nullptr;
  if (auto r = RequireObject(v, "OrderInfo", order); !r) return Fail(r.error());
  if (order != nullptr) {
    auto& o = t.OrderInfo;
    for (auto r : {ReadString(*order, "OrderId", o.OrderId),
                   ReadInt(*order, "CurrentFC", o.CurrentFC),
                   ReadString(*order, "TargetDate", o.TargetDate),
                   ReadString(*order, "ReferredDate", o.ReferredDate),
                   ReadString(*order, "CustomerName", o.CustomerName),
                   ReadString(*order, "CustomerPhone", o.CustomerPhone),
                   ReadString(*order, "BabyName", o.BabyName),
                   ReadString(*order, "TakeAddress", o.TakeAddress),
                   ReadString(*order, "SpShopName", o.SpShopName)}) {
      if (!r) return Fail(r.error());
    }
  }
  const json* product = nullptr;
  if (auto r = RequireObject(v, "ProductInfo", product); !r) return Fail(r.error());
  if (product != nullptr) {
    auto& p = t.ProductInfo;
    for (auto r : {ReadInt(*product, "ID", p.ID), ReadString(*product, "Name", p.Name),
                   ReadString(*product, "Size", p.Size),
                   ReadInt(*product, "Sorting", p.Sorting),
                   ReadString(*product, "FileName", p.FileName),
                   ReadString(*product, "Address", p.Address)}) {
      if (!r) return Fail(r.error());
    }
  }
  return t;
}

}  // namespace

std::string FormatTaskTime(TimePoint t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return support::FormatRFC3339(t);
}

std::string EncodeTasks(const std::vector<Task>& tasks) {
  if (tasks.empty()) return "null";
  std::string out;
  out.reserve(tasks.size() * 900);
  Writer w(out);
  w.Open('[');
  for (const auto& t : tasks) WriteTask(w, t);
  w.Close(']');
  return out;
}

Result<std::vector<Task>> DecodeTasks(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Fail(Error(std::string("tasks file: ") + e.what()));
  }
  std::vector<Task> tasks;
  if (doc.is_null()) return tasks;
  if (!doc.is_array()) return Fail(WrongType("the task list", "an array", doc));
  tasks.reserve(doc.size());
  for (const auto& v : doc) {
    auto t = ReadTask(v);
    if (!t) return Fail(t.error());
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

}  // namespace quorvel::download
