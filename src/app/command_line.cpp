#include "app/command_line.h"

#include "update/signature.h"

namespace quorvel::app {
namespace {

std::string Usage(const std::string& program) { return "Usage of " + program + ":\n"; }

// What the flag parser makes of the dash arguments before the first plain one.
// Returns an outcome that ends the process, or nothing to go on.
bool ParseFlags(const std::vector<std::string>& args, CommandOutcome& outcome) {
  const std::string program = args.empty() ? "quorvels" : args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return false;  // first plain argument: flags end
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) return false;  // "--" ends option parsing
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      outcome = {true, 2, "", "bad flag syntax: " + arg + "\n" + Usage(program)};
      return true;
    }
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      outcome = {true, 0, "", Usage(program)};
      return true;
    }
    outcome = {true, 2, "", "flag provided but not defined: -" + name + "\n" + Usage(program)};
    return true;
  }
  return false;
}

}  // namespace

CommandOutcome ParseCommandLine(const std::vector<std::string>& args) {
  CommandOutcome outcome;
  if (ParseFlags(args, outcome)) return outcome;
  if (args.size() < 2) return outcome;
  const std::string& command = args[1];
  if (command == "help") return {true, 0, "Usage: quorvel [command]\n", ""};
  if (command == "version") return {true, 0, std::string(kVersion), ""};
  // The release script reads the keys back from the built program, so a release
  // whose programs would not trust its own signature cannot be made.
  if (command == "update-keys") return {true, 0, update::UpdateKeysText(), ""};
  if (command == "console-url") {
    outcome.console_url = true;
    return outcome;
  }
  if (command == "versionlog") {
    std::string text;
    for (const char* line : kVersionLog) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return {true, 0, text, ""};
  }
  return outcome;
}

}  // namespace quorvel::app
