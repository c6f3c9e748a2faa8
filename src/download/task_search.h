// Finding tasks by what staff know of an order: a search text of words, every
// one of which must appear in one of the task's searchable fields (order
// number, customer name, phone, product, shop, save folder). Latin letters
// match in either case; everything else, Chinese included, matches as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "download/task.h"

namespace quorvel::download {

class TaskSearch {
 public:
  TaskSearch() = default;
  /// Splits `text` into words at ASCII white space and the ideographic space
  /// (U+3000, what a Chinese input method types). No words: every task matches.
  explicit TaskSearch(std::string_view text);

  [[nodiscard]] bool empty() const { return words_.empty(); }
  /// The words, ASCII letters in lower case.
  [[nodiscard]] const std::vector<std::string>& words() const { return words_; }
  /// Whether every word appears in at least one searchable field of `task`.
  [[nodiscard]] bool Matches(const Task& task) const;

 private:
  std::vector<std::string> words_;
};

/// Whether `word` (ASCII letters already in lower case) appears in `text`,
/// comparing ASCII letters without regard to case.
[[nodiscard]] bool ContainsFolded(std::string_view text, std::string_view word);

}  // namespace quorvel::download
