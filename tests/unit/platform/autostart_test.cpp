/*
 * Checks how the program is registered to start at login, on Windows through a Run value in the
 * registry and on Linux through a desktop file in the autostart folder. The tests of the reg
 * command, the entry derived from argv[0] and the desktop file's text only compare values, so they
 * run on every system. The tests that call SetAutoStart change the real registry or a sandboxed
 * config folder, and so are built for one system each.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf8_path.h"
#include "testing/testing.h"

#ifdef _WIN32
#include <windows.h>

#include <optional>
#endif

namespace quorvel::platform {
namespace {

// Each argument is its own element, so the path with spaces carries no quotes here. With /f, reg
// does not stop to ask before overwriting or deleting.
TEST(WindowsAutoStartCommandTest, AddsAndDeletesTheRunValue) {
  const AutoStartEntry entry{"quorvels.exe", R"(C:\Program Files\Quorvel Desk\quorvels.exe)"};
  EXPECT_EQ(WindowsAutoStartCommand(true, entry),
            (std::vector<std::string>{"reg", "add",
                                      R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)", "/v",
                                      "quorvels.exe", "/t", "REG_SZ", "/d",
                                      R"(C:\Program Files\Quorvel Desk\quorvels.exe)", "/f"}));
  EXPECT_EQ(WindowsAutoStartCommand(false, entry),
            (std::vector<std::string>{"reg", "delete",
                                      R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)", "/v",
                                      "quorvels.exe", "/f"}));
}

// The name is the last part of the path. A relative path is resolved against the working directory
// and its dot parts are folded away: "./bin/../quorvels" becomes cwd / "quorvels", though no bin
// folder need exist.
TEST(AutoStartEntryForTest, NamesTheProgramAndMakesItsPathAbsolute) {
  const auto cwd = std::filesystem::current_path();
  struct Case {
    std::string argv0, name;
    std::filesystem::path program;
  };
#ifdef _WIN32
  // The argument is UTF-8 (read from the wide command line), whatever the ANSI code page.
  const std::filesystem::path chinese = PathFromUtf8(R"(C:\快递 单\quorvels.exe)");
  const std::vector<Case> cases{
      Case{"quorvels.exe", "quorvels.exe", cwd / "quorvels.exe"},
      Case{R"(.\bin\..\quorvels.exe)", "quorvels.exe", cwd / "quorvels.exe"},
      Case{R"(C:\快递 单\quorvels.exe)", "quorvels.exe", chinese}};
#else
  const std::vector<Case> cases{Case{"quorvels", "quorvels", cwd / "quorvels"},
                                Case{"./bin/../quorvels", "quorvels", cwd / "quorvels"},
                                Case{"/opt/q/quorvels", "quorvels", "/opt/q/quorvels"},
                                Case{"/opt/快递 单/quorvels", "quorvels", "/opt/快递 单/quorvels"}};
#endif
  for (const Case& c : cases) {
    auto entry = AutoStartEntryFor(c.argv0);
    ASSERT_TRUE(entry) << c.argv0;
    EXPECT_EQ(entry->name, c.name) << c.argv0;
    EXPECT_EQ(entry->program, c.program) << c.argv0;
  }
  // With no program name there is nothing to register, so no entry comes back.
  EXPECT_FALSE(AutoStartEntryFor(""));
}

TEST(LinuxDesktopEntryTest, QuotesThePathSoItStaysOneArgument) {
  struct Case {
    std::string program, exec;
  };
  for (const Case& c : {
           Case{"/opt/q/quorvels", R"(Exec="/opt/q/quorvels")"},
           Case{"/home/a b/quorvels", R"(Exec="/home/a b/quorvels")"},
           Case{R"(/x/"$`%/q)", R"(Exec="/x/\\"\\$\\`%%/q")"},
           Case{R"(/x\y/q)", R"(Exec="/x\\\\y/q")"},
       }) {
    auto text = LinuxDesktopEntry({"quorvels", c.program});
    ASSERT_TRUE(text) << c.program;
    EXPECT_TRUE(text->starts_with("[Desktop Entry]\nType=Application\n")) << *text;
    // The newlines on both sides make this match the whole Exec line, not just part of it.
    EXPECT_NE(text->find("\n" + c.exec + "\n"), std::string::npos) << *text;
  }
  // A line break in the path would end the Exec line early, so such a path is refused.
  EXPECT_FALSE(LinuxDesktopEntry({"quorvels", "/x\ny/q"}));
}

#ifdef _WIN32
// The Windows twin of WritesAndRemovesTheEntryFile: the Run value, read back
// from the registry, names a Chinese path with a space exactly.
TEST(WindowsAutoStartTest, WritesAndRemovesTheRunValue) {
  // The process id keeps this value apart from a real installation's and from a test run going on
  // at the same time.
  const AutoStartEntry entry{"quorvels-test-" + std::to_string(GetCurrentProcessId()) + ".exe",
                             PathFromUtf8(R"(C:\快递 单\Quorvel 桌面\quorvels.exe)")};
  // Gives nothing when the value cannot be read, which is how the test sees that it was deleted.
  // The size is in bytes, and RegGetValueW makes sure the string ends in a null.
  auto read = [&]() -> std::optional<std::wstring> {
    wchar_t value[1024] = {};
    DWORD size = sizeof value;
    // Widening byte by byte is correct only because this name is pure ASCII.
    const std::wstring name(entry.name.begin(), entry.name.end());
    if (RegGetValueW(HKEY_CURRENT_USER, LR"(Software\Microsoft\Windows\CurrentVersion\Run)",
                     name.c_str(), RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    return std::wstring(value);
  };
  ASSERT_TRUE(SetAutoStart(true, entry));
  EXPECT_EQ(read(), entry.program.wstring());
  ASSERT_TRUE(SetAutoStart(true, entry));  // again: replaced
  EXPECT_EQ(read(), entry.program.wstring());
  ASSERT_TRUE(SetAutoStart(false, entry));
  EXPECT_EQ(read(), std::nullopt);
}

class LinuxAutoStartTest : public ::testing::Test {
 protected:
  // Skips before the body runs, so the empty tests below show up as skipped on Windows, not as
  // passed.
  void SetUp() override { GTEST_SKIP() << "the XDG autostart file is the Linux entry"; }
  testing::Sandbox box_;
};
#else
class LinuxAutoStartTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a leftover value would point later tests at a
  // deleted sandbox.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  testing::Sandbox box_;
};
#endif

#ifndef _WIN32
TEST_F(LinuxAutoStartTest, EntryGoesUnderTheConfigHome) {
  ::setenv("XDG_CONFIG_HOME", (box_ / "xdg").c_str(), 1);
  EXPECT_EQ(LinuxAutoStartFile().value(), box_ / "xdg" / "autostart" / "quorvels.desktop");
  // Unset, empty or relative: the home folder's .config.
  const std::filesystem::path home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe)
  for (const char* value : {"", "relative/dir"}) {
    ::setenv("XDG_CONFIG_HOME", value, 1);
    EXPECT_EQ(LinuxAutoStartFile().value(), home / ".config" / "autostart" / "quorvels.desktop");
  }
}

TEST_F(LinuxAutoStartTest, WritesAndRemovesTheEntryFile) {
  ::setenv("XDG_CONFIG_HOME", (box_ / "xdg").c_str(), 1);
  const auto file = box_ / "xdg" / "autostart" / "quorvels.desktop";
  const AutoStartEntry entry{"quorvels", "/opt/q/quorvels"};
  ASSERT_TRUE(SetAutoStart(true, entry));
  EXPECT_EQ(testing::ReadFile(file), LinuxDesktopEntry(entry).value());
  // Compares all nine permission bits, so an extra write or execute bit fails too.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  ASSERT_TRUE(SetAutoStart(true, entry));  // again: replaced, not doubled
  EXPECT_EQ(testing::ReadFile(file), LinuxDesktopEntry(entry).value());
  ASSERT_TRUE(SetAutoStart(false, entry));
  EXPECT_FALSE(std::filesystem::exists(file));
  // Removing an entry that is already gone counts as success.
  EXPECT_TRUE(SetAutoStart(false, entry));
}
#else
TEST_F(LinuxAutoStartTest, EntryGoesUnderTheConfigHome) {}
TEST_F(LinuxAutoStartTest, WritesAndRemovesTheEntryFile) {}
#endif

}  // namespace
}  // namespace quorvel::platform
