/*
 * Turns the task list into its JSON text and back. Writing funnels through one routine that
 * encodes a single task, called either straight into the caller's buffer or into a separate string
 * that can be added to the list later. The list writer adds the brackets around the tasks and must
 * be finished once, after the last of them. Reading runs a single cursor forward over the text,
 * fills one reused task at a time and hands it to a callback, so tasks go out before the rest of
 * the text has been checked. The first error ends the decode and is passed up to the caller.
 */
#include "download/task_file.h"

#include <cstdint>
#include <utility>

#include "support/json.h"
#include "support/time_format.h"

namespace quorvel::download {
namespace {

// FormatTaskTime writes this text and ReadTime compares against it, so unset times survive a round
// trip only while both use the same constant.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

using support::json::Kind;
using Writer = support::json::Writer;

void WriteTime(Writer& w, support::json::Name key, TimePoint t) {
  w.String(key, FormatTaskTime(t));
}

// The keys here and the branches in ReadTask, ReadOrder and ReadProduct have to change together. A
// key written here without a branch there is skipped as unknown on the next load, and its value is
// lost without an error.
void WriteTask(Writer& w, const Task& t) {
  w.BeginObject();
  w.String("Status", t.Status);
  w.String("SavePath", t.SavePath);
  w.String("ErrorMsg", t.ErrorMsg);
  w.Key("OrderInfo");
  w.BeginObject();
  w.String("OrderId", t.OrderInfo.OrderId);
  w.Int("CurrentFC", t.OrderInfo.CurrentFC);
  w.String("TargetDate", t.OrderInfo.TargetDate);
  w.String("ReferredDate", t.OrderInfo.ReferredDate);
  w.String("CustomerName", t.OrderInfo.CustomerName);
  w.String("CustomerPhone", t.OrderInfo.CustomerPhone);
  w.String("BabyName", t.OrderInfo.BabyName);
  w.String("TakeAddress", t.OrderInfo.TakeAddress);
  w.String("SpShopName", t.OrderInfo.SpShopName);
  w.EndObject();
  w.Key("ProductInfo");
  w.BeginObject();
  w.Int("ID", t.ProductInfo.ID);
  w.String("Name", t.ProductInfo.Name);
  w.String("Size", t.ProductInfo.Size);
  w.Int("Sorting", t.ProductInfo.Sorting);
  w.String("FileName", t.ProductInfo.FileName);
  w.String("Address", t.ProductInfo.Address);
  w.EndObject();
  w.String("URL", t.URL);
  WriteTime(w, "CreatedAt", t.CreatedAt);
  WriteTime(w, "StartedAt", t.StartedAt);
  WriteTime(w, "FinishedAt", t.FinishedAt);
  w.String("FactoryDomain", t.FactoryDomain);
  w.EndObject();
}

// ---- decoding ----
//
// The file is read straight into tasks, without building a document tree first:
// at tens of thousands of tasks the tree costs more than the tasks themselves.
// The reader accepts exactly JSON (RFC 8259, UTF-8) and is strict about the
// types of the known keys; anything else is skipped after it has been checked.

class TaskReader {
 public:
  explicit TaskReader(std::string_view text) : r_(text, "tasks file") {}

  Result<void> Tasks(const std::function<void(Task&)>& take) {
    r_.SkipSpace();
    const Kind top = r_.Peek();
    if (top == Kind::kNull) {
      // A null list succeeds without calling `take`, which matches what Finish writes for an empty
      // list.
      if (auto r = r_.Literal("null"); !r) return Fail(r.error());
    } else if (top == Kind::kArray) {
      (void)r_.Consume('[');
      r_.SkipSpace();
      if (!r_.At(']')) {
        Task t;
        for (;;) {
          r_.SkipSpace();
          // The callback may have moved from the task, and missing keys leave fields alone, so
          // without this reset a task could inherit values from the one before it.
          t = Task{};
          if (auto r = ReadTask(t); !r) return Fail(r.error());
          take(t);
          r_.SkipSpace();
          // After a comma the loop goes straight to ReadTask without looking for the closing
          // bracket, so "[{},]" fails.
          if (r_.Consume(',')) continue;
          break;
        }
      }
      if (auto r = r_.Expect(']'); !r) return Fail(r.error());
    } else if (top == Kind::kInvalid || top == Kind::kEnd) {
      return Fail(r_.Syntax("a value"));
    } else {
      // The value is passed over first so that broken syntax inside it is reported ahead of the
      // wrong type.
      if (auto r = r_.SkipValue(); !r) return Fail(r.error());
      return Fail(r_.WrongType("the task list", "an array", top));
    }
    r_.SkipSpace();
    // Text after the list fails the whole decode, even though `take` has already received every
    // task.
    if (!r_.AtEnd()) return Fail(r_.Syntax("the end of the text"));
    return {};
  }

 private:
  /// A value of the wrong kind: checked and passed over, then reported.
  Result<void> Wrong(std::string_view key, std::string_view want, Kind got) {
    if (auto r = r_.SkipValue(); !r) return r;
    return Fail(r_.WrongType(key, want, got));
  }

  // Each reader resets the field to empty when the value is null (a missing key
  // leaves it as it was: empty, since every task starts empty).
  Result<void> ReadString(std::string_view key, std::string& out) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) {
      out.clear();
      return r_.Literal("null");
    }
    if (k != Kind::kString) return Wrong(key, "a string", k);
    return r_.String(out);
  }

  Result<void> ReadInt(std::string_view key, std::int64_t& out) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) {
      out = 0;
      return r_.Literal("null");
    }
    if (k != Kind::kNumber) return Wrong(key, "an integer", k);
    auto value = r_.Int(key);
    if (!value) return Fail(value.error());
    out = *value;
    return {};
  }

  Result<void> ReadTime(std::string_view key, TimePoint& out) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) {
      out = kZeroTime;
      return r_.Literal("null");
    }
    if (k != Kind::kString) return Wrong(key, "a time text", k);
    if (auto r = r_.String(scratch_); !r) return r;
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
    // The first four digits are enough to decide: "1500-..." builds 1, 15, 150, 1500 and reads as
    // unset, while "2024-..." goes on to the parser. A non-digit gives -1, which skips this test
    // and leaves the verdict to the parser.
    if (year >= 0 && text.size() >= 4 && (year < 1679 || year > 2261)) {
      out = kZeroTime;
      return {};
    }
    const auto parsed = support::ParseRFC3339(text);
    if (!parsed) return Fail(r_.Damage(std::string(key) + " is not a time: " + text));
    out = *parsed;
    return {};
  }

  /// An object-valued key: null resets the part, anything but an object is damage.
  template <typename Part, typename F>
  Result<void> ReadPart(std::string_view key, Part& part, F&& member) {
    const Kind k = r_.Peek();
    // The reset must come before Members, because `member` fills this same object. With
    // {"OrderId":"A"} followed by a second OrderInfo of {"CurrentFC":2}, OrderId ends up empty.
    part = Part{};  // of two equal keys the later wins whole
    if (k == Kind::kNull) return r_.Literal("null");
    if (k != Kind::kObject) return Wrong(key, "an object", k);
    return r_.Members(member);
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
    return r_.SkipValue(1);
  }

  Result<void> ReadProduct(std::string_view key, ProductInfo& p) {
    if (key == "ID") return ReadInt(key, p.ID);
    if (key == "Name") return ReadString(key, p.Name);
    if (key == "Size") return ReadString(key, p.Size);
    if (key == "Sorting") return ReadInt(key, p.Sorting);
    if (key == "FileName") return ReadString(key, p.FileName);
    if (key == "Address") return ReadString(key, p.Address);
    return r_.SkipValue(1);
  }

  // A null element succeeds and leaves `t` as it was, so Tasks still hands it over: "[null]"
  // decodes to one empty task.
  Result<void> ReadTask(Task& t) {
    const Kind k = r_.Peek();
    if (k == Kind::kNull) return r_.Literal("null");  // an empty task, as written by older files
    if (k != Kind::kObject) {
      if (k == Kind::kInvalid || k == Kind::kEnd) return Fail(r_.Syntax("a value"));
      return Wrong("a task", "an object", k);
    }
    return r_.Members([&](std::string_view key) -> Result<void> {
      if (key == "Status") return ReadString(key, t.Status);
      if (key == "SavePath") return ReadString(key, t.SavePath);
      if (key == "ErrorMsg") return ReadString(key, t.ErrorMsg);
      if (key == "OrderInfo") {
        return ReadPart(key, t.OrderInfo,
                        [&](std::string_view k2) { return ReadOrder(k2, t.OrderInfo); });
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
      return r_.SkipValue(1);
    });
  }

  support::json::Reader r_;
  // Holds the text of the time being read; its contents last only until the next ReadTime.
  std::string scratch_;
};
}  // namespace

// The epoch doubles as the unset value, so a real time of exactly 1970-01-01T00:00:00Z is also
// written as year 1.
std::string FormatTaskTime(TimePoint t) {
  if (IsZeroTime(t)) return std::string(kZeroTimeText);
  return support::FormatRFC3339(t);
}

TaskListWriter::TaskListWriter(std::string& out) : out_(out) {}

// `count_`, not the state of `out_`, decides whether this is the first element, because the caller
// may empty `out_` between calls.
void TaskListWriter::Add(const Task& task) {
  Writer w(out_, Writer::Layout::kIndented, 1, count_ == 0);
  if (count_ == 0) out_ += '[';
  WriteTask(w, task);
  ++count_;
}

// `element` must be the unaltered result of EncodeTaskElement, whose first character is the
// separating comma.
void TaskListWriter::AddEncoded(std::string_view element) {
  if (count_ == 0) {
    // The first element has no comma before it.
    out_ += '[';
    element.remove_prefix(1);
  }
  out_ += element;
  ++count_;
}

// Passing false as the last argument encodes the task as a later element, with its leading comma,
// so AddEncoded can append it unchanged anywhere but at the front.
std::string EncodeTaskElement(const Task& task) {
  std::string out;
  Writer w(out, Writer::Layout::kIndented, 1, false);
  WriteTask(w, task);
  return out;
}

void TaskListWriter::Finish() {
  // With no task added the opening bracket was never written, so "null" stands as the whole text.
  if (count_ == 0) {
    out_ += "null";
    return;
  }
  out_ += "\n]";
}

std::string EncodeTasks(const std::vector<Task>& tasks) {
  std::string out;
  // An estimate that only saves regrowth, as longer tasks still fit by growing the string. For an
  // empty list it reserves 4 bytes, the length of "null".
  out.reserve(tasks.size() * 900 + 4);
  TaskListWriter list(out);
  for (const auto& t : tasks) list.Add(t);
  list.Finish();
  return out;
}

Result<std::vector<Task>> DecodeTasks(std::string_view text) {
  // The reserve below is likewise only a guess: 9,000 bytes of text make room for 11 tasks.
  std::vector<Task> tasks;
  // About 900 bytes per task in the file's own layout.
  tasks.reserve(text.size() / 900 + 1);
  // Moving out of `t` is fine because Tasks resets it before the next element. On failure the
  // tasks gathered so far are dropped with the vector.
  if (auto r = TaskReader(text).Tasks([&](Task& t) { tasks.push_back(std::move(t)); }); !r) {
    return Fail(r.error());
  }
  return tasks;
}

Result<void> DecodeTasks(std::string_view text, const std::function<void(Task&)>& take) {
  return TaskReader(text).Tasks(take);
}

}  // namespace quorvel::download
