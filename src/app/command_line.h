// The command line: four informational commands (help, version, versionlog and
// update-keys), answered without starting anything, and console-url, which asks
// the running copy for a sign-in link; all behind an option parser in which no
// options are defined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/version.h"

namespace quorvel::app {

inline constexpr std::string_view kVersion = support::kProgramVersion;
inline constexpr const char* kVersionLog[] = {"地址字段增加爸爸手机号和姓名", "其他BUG修复"};

struct CommandOutcome {
  bool exit = false;  ///< true: print the texts and end with `status`
  int status = 0;
  std::string out;  ///< for standard output
  std::string err;  ///< for standard error
  /// "console-url": print a fresh sign-in link of the running copy (the caller
  /// asks it; this needs the root path and the network, unlike the others).
  bool console_url = false;
};

/// Decides what the arguments ask for. Dash arguments go through a standard
/// flag parser first: -h/-help/--h/--help print its usage (status 0), any other
/// option is not defined (status 2), "--" ends option parsing. Then only the
/// first argument is compared, exactly, with "help", "version", "versionlog" and
/// "update-keys" (the trusted update keys, one "<key id> <base64 key>" line each,
/// primary first). "console-url" is answered by the caller (console_url).
CommandOutcome ParseCommandLine(const std::vector<std::string>& args);

}  // namespace quorvel::app
