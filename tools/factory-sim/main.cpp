// factory-sim: runs the local factory system until interrupted.
//
// The first line on standard output is the base address, so scripts can start
// it with --port 0 and read where it listens.

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "factory_sim.h"
#include "platform/signals.h"

namespace {

using quorvel::factorysim::AllFaults;
using quorvel::factorysim::Fault;
using quorvel::factorysim::FaultName;
using quorvel::factorysim::Options;
using quorvel::factorysim::ParseFault;

void PrintHelp() {
  std::cout << R"(usage: factory-sim [options]

Serves the factory API (/client/user/login, checkLogin, logout, hello,
/client/order/getList, downLog) and the packages its order lines point to
(/packages/<date>/<name>.zip) on 127.0.0.1 until interrupted. The first line
printed is the base address, e.g. http://127.0.0.1:40123

options:
  --port N               port to listen on; 0 (default) lets the system choose
  --account NAME:PASS    add an account (repeatable); "demo:demo123" always exists
                         unless --no-demo is given
  --no-demo              do not create the demo account
  --days N               orders exist on N days only (default 0: on every date)
  --first-day YYYY-MM-DD first of those days (default: the N days ending today)
  --orders-per-day N     orders per date (default 5)
  --lines-per-order A-B  order lines per order, between A and B (default 1-4)
  --files-per-package N  files in each package (default 4: one text file, photos)
  --bytes-per-file N     bytes of each photo file (default 65536)
  --seed N               seed of all generated data (default 1)
  --version TEXT         interface version hello reports (default 3.1.0)
  --slow-ms N            delay of the "slow" fault in milliseconds (default 3000)
  --cache-dir PATH       keep built packages here (default: a temporary folder)
  --drop-at PERCENT      share of the body the "drop-once" fault sends (default 50)
  --request-log PATH     append every request received to PATH, one JSON line each
  --fault NAME           switch a fault on (repeatable); NAME is one of:
)";
  for (Fault f : AllFaults()) std::cout << "                           " << FaultName(f) << "\n";
  std::cout << "  --help                 show this text\n";
}

// Accepts the text only if the number uses all of it: "12x" stops early, and "", " 5" and "+5" do
// not parse. A value too large for T also fails. After "12x" the 12 has already been stored in
// out, so callers must drop the result when this returns false.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

// Returns the exit status for a bad command line, 2, which keeps it apart from the 1 main returns
// when the server cannot start.
int Usage(const std::string& message) {
  std::cerr << "factory-sim: " << message << " (see --help)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::pair<std::string, std::string>> accounts;
  std::vector<Fault> faults;
  bool demo = true;

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Arguments are handled from left to right, so a bad option before --help is reported first,
    // and a --help that stands where a value is expected is taken as that value.
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--no-demo") {
      demo = false;
      continue;
    }
    // Each option from here on takes a value, so an option in last place is refused before its
    // name is looked at; the message therefore covers both causes.
    if (i + 1 >= args.size()) return Usage("unknown option or missing value: " + arg);
    // Moves i onto the value, so the loop's own step then goes to the next option.
    const std::string& value = args[++i];
    bool ok = true;
    if (arg == "--port") {
      ok = ParseNumber(value, options.port) && options.port >= 0 && options.port <= 65535;
    } else if (arg == "--account") {
      // Splits at the first colon, so a password may contain colons: "ann:x:y" gives the name ann
      // and the password x:y. The name must not be empty.
      const auto colon = value.find(':');
      ok = colon != std::string::npos && colon > 0;
      if (ok) accounts.emplace_back(value.substr(0, colon), value.substr(colon + 1));
    } else if (arg == "--days") {
      ok = ParseNumber(value, options.days) && options.days >= 0;
    } else if (arg == "--first-day") {
      // Stored as text and not checked here; FirstDay parses it later and falls back to the days
      // ending today if it is not a date.
      options.first_day = value;
    } else if (arg == "--orders-per-day") {
      ok = ParseNumber(value, options.orders_per_day) && options.orders_per_day >= 0 &&
           options.orders_per_day <= 9999;
    } else if (arg == "--lines-per-order") {
      const auto dash = value.find('-');
      // The order of these tests matters: both numbers must be parsed before they are compared.
      // "2-5" and "3-3" pass, while "3" (no dash), "-3" (empty lower bound) and "5-2" are refused.
      ok = dash != std::string::npos &&
           ParseNumber(std::string_view(value).substr(0, dash), options.min_lines_per_order) &&
           ParseNumber(std::string_view(value).substr(dash + 1), options.max_lines_per_order) &&
           options.min_lines_per_order >= 1 &&
           options.max_lines_per_order >= options.min_lines_per_order &&
           options.max_lines_per_order <= 99;
    } else if (arg == "--files-per-package") {
      ok = ParseNumber(value, options.files_per_package) && options.files_per_package >= 0;
    } else if (arg == "--bytes-per-file") {
      ok = ParseNumber(value, options.bytes_per_file);
    } else if (arg == "--seed") {
      ok = ParseNumber(value, options.seed);
    } else if (arg == "--version") {
      options.version = value;
    } else if (arg == "--slow-ms") {
      long long ms = 0;
      ok = ParseNumber(value, ms) && ms >= 0;
      options.slow_delay = std::chrono::milliseconds(ms);
    } else if (arg == "--drop-at") {
      int percent = 0;
      ok = ParseNumber(value, percent) && percent >= 0 && percent <= 100;
      // Turns the percentage into the fraction that HandlePackage multiplies the reply length by:
      // 25 becomes 0.25.
      options.drop_fraction = percent / 100.0;
    } else if (arg == "--cache-dir") {
      options.cache_dir = value;
    } else if (arg == "--request-log") {
      options.request_log = value;
    } else if (arg == "--fault") {
      auto fault = ParseFault(value);
      ok = fault.has_value();
      if (ok) faults.push_back(*fault);
    } else {
      return Usage("unknown option: " + arg);
    }
    // Branches above may already have stored a bad value in options; that does no harm because
    // main returns here, before a server is built from them.
    if (!ok) return Usage("bad value for " + arg + ": " + value);
  }
  options.demo_account = demo;

  // Has to come before the server starts its threads: on POSIX a thread inherits the signal mask
  // of the thread that creates it, so blocking later would leave those threads open to the signal.
  quorvel::platform::BlockTerminationSignals();
  quorvel::factorysim::Server server(options);
  // Accounts and faults are in place before Start, so the first request already meets them. If a
  // name is given twice, the last password counts.
  for (const auto& [name, password] : accounts) server.AddAccount(name, password);
  for (Fault f : faults) server.SetFault(f);
  if (auto started = server.Start(); !started) {
    std::cerr << "factory-sim: " << started.error().message << "\n";
    return 1;
  }
  // std::endl flushes here on purpose: main blocks right after this, and a script reading through
  // a pipe would otherwise wait for an address still in the buffer. The readable message goes to
  // standard error, so standard output holds the address alone.
  std::cout << server.base_url() << std::endl;
  std::cerr << "factory-sim: serving " << server.base_url() << ", packages at " << server.down_url()
            << "; interrupt to stop\n";
  quorvel::platform::WaitForTerminationSignal();
  server.Stop();
  return 0;
}
