/*
 * Turns a search text into folded words once, then tests tasks against them. Matches requires all
 * words but accepts each in any field, so two words may be found in two different fields.
 * ContainsFolded folds only the text's side, which is why the constructor must store words already
 * folded.
 */
#include "download/task_search.h"

#include <algorithm>
#include <array>

namespace quorvel::download {
namespace {

constexpr char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";

}  // namespace

TaskSearch::TaskSearch(std::string_view text) {
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words_.push_back(std::move(word));
    // A moved-from string has an unspecified value, so it is cleared before the next word is
    // collected.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (IsAsciiSpace(text[i])) {
      end_word();
      ++i;
    } else if (text.substr(i).starts_with(kIdeographicSpace)) {
      end_word();
      // Skips all three bytes of the character; "AB", this space and "c" give the words "ab" and
      // "c".
      i += kIdeographicSpace.size();
    } else {
      word += Fold(text[i]);
      ++i;
    }
  }
  end_word();
}

bool ContainsFolded(std::string_view text, std::string_view word) {
  // Folding touches ASCII letters only, so a word that is valid UTF-8 can only
  // match at character boundaries of a text that is.
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char a, char b) { return Fold(a) == b; }) != text.end();
}

bool TaskSearch::Matches(const Task& task) const {
  const std::array<const std::string*, 6> fields = {
      &task.OrderInfo.OrderId, &task.OrderInfo.CustomerName, &task.OrderInfo.CustomerPhone,
      &task.ProductInfo.Name,  &task.OrderInfo.SpShopName,   &task.SavePath,
  };
  return std::all_of(words_.begin(), words_.end(), [&](const std::string& word) {
    return std::any_of(fields.begin(), fields.end(),
                       [&](const std::string* field) { return ContainsFolded(*field, word); });
  });
}

}  // namespace quorvel::download
