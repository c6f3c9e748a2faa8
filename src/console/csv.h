// CSV text that spreadsheet programs open as written: UTF-8 with a byte order
// mark (without it Excel reads the bytes in the system's code page and Chinese
// turns into noise), CR LF after every record, and a cell quoted when it holds
// a comma, a double quote, CR or LF, its quotes doubled.
//
// A cell that begins with '=', '+', '-', '@', a tab or CR would be taken by a
// spreadsheet for a formula (customer names and order fields come from the
// factory system, not from us): such a cell is written quoted with a single
// quote in front, so it shows as the text it is and never runs.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::console {

class CsvWriter {
 public:
  /// Appends records to `out`; a file starts with kUtf8Bom, which the caller
  /// writes first.
  explicit CsvWriter(std::string& out) : out_(out) {}

  void Cell(std::string_view text);
  /// Ends the record (CR LF).
  void EndRow();

 private:
  std::string& out_;
  bool first_in_row_ = true;
};

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

}  // namespace quorvel::console
