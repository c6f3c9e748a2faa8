// The parts of the auto-start entry that do not touch the OS: where it goes and
// what it holds, for both platforms.
#include "platform/autostart.h"

#include <system_error>

#include "platform/system.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"

namespace quorvel::platform {
namespace {

bool HoldsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

/// A value of a desktop entry's string type: backslash escapes its own escape
/// character and tabs.
std::string EscapeValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

/// One Exec argument, always quoted so that blanks and reserved characters in
/// the path keep it one argument; '%' would otherwise start a field code.
std::string QuoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<AutoStartEntry> AutoStartEntryFor(std::string_view argv0) {
  if (argv0.empty()) return Fail("the program's command-line argument is empty");
  const std::filesystem::path started = PathFromUtf8(argv0);
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(started, ec);
  if (ec) return Fail(FromErrorCode(ec, "abs", started));
  AutoStartEntry entry;
  entry.name = Utf8FromPath(started.filename());
  entry.program = absolute.lexically_normal();
  if (entry.name.empty()) return Fail("the program's command-line argument names a folder");
  return entry;
}

std::vector<std::string> WindowsAutoStartCommand(bool enable, const AutoStartEntry& entry) {
  if (enable) {
    return {"reg",    "add", std::string(kWindowsRunKey), "/v", entry.name, "/t",
            "REG_SZ", "/d",  Utf8FromPath(entry.program), "/f"};
  }
  return {"reg", "delete", std::string(kWindowsRunKey), "/v", entry.name, "/f"};
}

Result<std::filesystem::path> LinuxAutoStartFile() {
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  const std::string config_home = GetEnv("XDG_CONFIG_HOME");
  std::filesystem::path base;
  if (std::filesystem::path(config_home).is_absolute()) {
    base = config_home;
  } else {
    const std::string home = GetEnv("HOME");
    if (home.empty()) return Fail("HOME is not set");
    base = std::filesystem::path(home) / ".config";
  }
  return base / "autostart" / "quorvels.desktop";
}

Result<std::string> LinuxDesktopEntry(const AutoStartEntry& entry) {
  const std::string program = Utf8FromPath(entry.program);
  if (HoldsLineBreakOrNul(program) || HoldsLineBreakOrNul(entry.name)) {
    return Fail("a desktop entry cannot hold a line break: " + program);
  }
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + EscapeValue(entry.name) + "\n";
  text += "Exec=" + EscapeValue(QuoteExecArgument(program)) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

}  // namespace quorvel::platform
