// The compressed-week soak (soak.h says what it does and how it judges):
//
//   soak <path to quorvels> [--minutes N] [--out DIR] [--restart-minutes M]
//        [--fault-period S] [--sample-seconds S]
//
// Linux only. Everything is written under --out: the program's folder, each
// lifetime's standard output and error (stdout-*.txt, stderr-*.txt),
// samples.csv, lifetimes.csv, fds.txt and summary.txt. Without --out it goes
// to a new folder in the temporary folder, removed when the run passes. The
// exit status is 0 only when every check passed.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "soak.h"

extern "C" char** environ;  // NOLINT

namespace {

using quorvel::soak::Die;
namespace fs = std::filesystem;

double ParseNumber(const std::string& option, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < 0) Die("bad value for " + option + ": " + text);
  return v;
}

/// The program under soak gets only the QUORVEL_ settings the soak gives it,
/// not whatever the shell or the test runner had set.
void DropProgramSettings() {
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("QUORVEL_")) names.emplace_back(v.substr(0, v.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  quorvel::soak::Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) Die("missing value for " + arg);
      return argv[++i];
    };
    if (arg == "--minutes") {
      s.minutes = ParseNumber(arg, value());
    } else if (arg == "--out") {
      s.out = value();
    } else if (arg == "--restart-minutes") {
      s.restart_minutes = ParseNumber(arg, value());
      // A lifetime holds one round of faults, whose stall outlasts the limit.
      if (s.restart_minutes > 0 && s.restart_minutes < 5) Die("--restart-minutes: 0 or at least 5");
    } else if (arg == "--fault-period") {
      s.fault_period = std::max(300.0, ParseNumber(arg, value()));  // the stall window fits
    } else if (arg == "--sample-seconds") {
      s.sample_seconds = std::max(0.2, ParseNumber(arg, value()));
    } else if (arg == "--help" || arg == "-h") {
      std::cout << "usage: soak <path to quorvels> [--minutes N (60)] [--out DIR]\n"
                   "            [--restart-minutes M (5 or more; 0: never)]\n"
                   "            [--fault-period S (without restarts; 300 or more, default 600)]\n"
                   "            [--sample-seconds S (2)]\n";
      return 0;
    } else if (!arg.starts_with("-") && s.program.empty()) {
      s.program = fs::absolute(arg);
    } else {
      Die("unknown option: " + arg + " (see --help)");
    }
  }
  if (s.program.empty()) Die("usage: soak <path to quorvels> [options] (see --help)");
  if (!fs::exists(s.program)) Die("no program at " + s.program.string());
  if (s.out.empty()) {
    s.out = fs::temp_directory_path() / ("quorvel-soak-" + std::to_string(getpid()));
    s.remove_out = true;
  }
  s.out = fs::absolute(s.out);
  signal(SIGPIPE, SIG_IGN);
  DropProgramSettings();  // before any thread starts
  return quorvel::soak::Soak(std::move(s)).Run();
}
