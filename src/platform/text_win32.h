// UTF-8 <-> UTF-16 conversion for the Windows implementation files: the program
// keeps text as UTF-8, every wide Windows API gets UTF-16.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
/// A path as UTF-8 text (never through the ANSI code page).
std::string PathUtf8(const std::filesystem::path& path);

}  // namespace quorvel::platform::win32
