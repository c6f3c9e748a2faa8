// The text form of the task list in tasks.json.
//
// Encoding: one JSON array of task objects with a fixed key order, two-space
// indentation, no newline at the end, "null" for an empty list; '<', '>' and '&'
// escaped as \u003c, \u003e and \u0026. Decoding is strict about types: a value
// of the wrong JSON type anywhere makes the whole text count as damaged, while
// unknown keys are ignored and missing keys leave the field empty.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "download/task.h"
#include "platform/error.h"

namespace quorvel::download {

/// Writes the list one task at a time, so that a caller can pass the text on
/// in pieces (`out` may be emptied between two Add calls) instead of holding
/// the whole file in memory. The result equals EncodeTasks of the same tasks.
class TaskListWriter {
 public:
  explicit TaskListWriter(std::string& out);
  void Add(const Task& task);
  /// Adds a task already encoded by EncodeTaskElement.
  void AddEncoded(std::string_view element);
  /// Ends the list ("null" when nothing was added).
  void Finish();

 private:
  std::string& out_;
  std::size_t count_ = 0;
};

/// One task as it stands in the list after its first element, so that a
/// caller can keep it and write it again while the task is unchanged.
[[nodiscard]] std::string EncodeTaskElement(const Task& task);

[[nodiscard]] std::string EncodeTasks(const std::vector<Task>& tasks);
[[nodiscard]] Result<std::vector<Task>> DecodeTasks(std::string_view text);
/// Decodes the list one task at a time, in the file's order, handing each to
/// `take` (which may move from it): the caller stores the tasks where they stay
/// instead of in a list first. On damage the tasks handed so far are not the
/// whole list; the caller drops them.
[[nodiscard]] Result<void> DecodeTasks(std::string_view text,
                                       const std::function<void(Task&)>& take);

}  // namespace quorvel::download
