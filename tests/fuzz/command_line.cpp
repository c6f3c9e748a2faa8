// The command line: arguments (the program's name first) are the input split
// at NUL bytes. Whatever they are, the outcome is one of the documented ones:
// start the program, or end with status 0 (help, version, version log) or 2 (an
// undefined option), with text for exactly one of the two streams.
#include "app/command_line.h"

#include <string>
#include <vector>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest = quorvel::fuzz::AsText(data, size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto outcome = quorvel::app::ParseCommandLine(args);
  if (!outcome.exit) {
    FUZZ_CHECK(outcome.out.empty() && outcome.err.empty());
    return 0;
  }
  FUZZ_CHECK(outcome.status == 0 || outcome.status == 2);
  FUZZ_CHECK(outcome.out.empty() != outcome.err.empty());
  if (outcome.status == 2) FUZZ_CHECK(!outcome.err.empty());
  if (args.size() >= 2 && args[1] == "version") {
    FUZZ_CHECK(outcome.status == 0 && outcome.out == quorvel::app::kVersion);
  }
  return 0;
}
