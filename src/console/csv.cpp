#include "console/csv.h"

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

CsvWriter::CsvWriter(std::string& out) : out_(out) { out_ += kUtf8Bom; }

void CsvWriter::Cell(std::string_view text) {
  if (!first_in_row_) out_ += ',';
  first_in_row_ = false;
  const bool formula = LooksLikeFormula(text);
  if (!formula && text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out_ += text;
    return;
  }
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
