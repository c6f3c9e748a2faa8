/*
 * Appends cells straight to the caller's string, putting the comma before a cell, not after it;
 * one flag, reset at the end of a record, spares the first cell.
 */
#include "console/csv.h"

#include <algorithm>

namespace quorvel::console {
namespace {

bool LooksLikeFormula(std::string_view text) {
  if (text.empty()) return false;
  switch (text.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

void CsvWriter::Cell(std::string_view text) {
  if (!first_in_row_) out_ += ',';
  first_in_row_ = false;
  const bool formula = LooksLikeFormula(text);
  const bool special = std::any_of(text.begin(), text.end(), [](char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
  });
  if (!formula && !special) {
    out_ += text;
    return;
  }
  // The text =a"b comes out as "'=a""b": the added single quote stands inside the double quotes,
  // so it is part of the value.
  out_ += '"';
  if (formula) out_ += '\'';
  for (const char c : text) {
    if (c == '"') out_ += '"';
    out_ += c;
  }
  out_ += '"';
}

void CsvWriter::EndRow() {
  out_ += "\r\n";
  first_in_row_ = true;
}

}  // namespace quorvel::console
