// Paths to and from UTF-8 text, independent of the process's code page (on
// Windows path::string() goes through the ANSI code page and mangles Chinese
// names). Every path the program logs, stores or builds from settings and
// replies goes through these two.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::platform {

[[nodiscard]] inline std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

[[nodiscard]] inline std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace quorvel::platform
