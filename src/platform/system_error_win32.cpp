#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/system_error.h"
#include "platform/text_win32.h"

namespace quorvel::platform {
namespace {

// The system's own text for a Windows error code, without the trailing line
// break and full stop. Some texts name the file as "%1" ("%1 is not a valid
// Win32 application"): that is the file's name, or nothing when there is none.
std::string Reason(DWORD code, const std::filesystem::path& path) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = win32::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  for (std::size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at)) {
    const std::string name = path.empty() ? "" : win32::PathUtf8(path.filename());
    const std::size_t cut = name.empty() && text.compare(at + 2, 1, " ") == 0 ? 3 : 2;
    text.replace(at, cut, name);
    at += name.size();
  }
  constexpr std::string_view kFullStop = "\u3002";  // "。" of Chinese texts
  while (!text.empty()) {
    if (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.') {
      text.pop_back();
    } else if (text.ends_with(kFullStop)) {
      text.resize(text.size() - kFullStop.size());
    } else {
      break;
    }
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string Prefix(std::string_view op, const std::filesystem::path& path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += win32::PathUtf8(path);
  }
  if (!text.empty()) text += ": ";
  return text;
}

}  // namespace

Error SystemError(int code, std::string_view op, const std::filesystem::path& path) {
  return Error(Prefix(op, path) + Reason(static_cast<DWORD>(code), path), code);
}

Error LastSystemError(std::string_view op, const std::filesystem::path& path) {
  return SystemError(static_cast<int>(GetLastError()), op, path);
}

Error FromErrorCode(const std::error_code& ec, std::string_view op,
                    const std::filesystem::path& path) {
  // <filesystem> reports Windows codes in the system category and C library
  // codes in the generic one.
  if (ec.category() == std::system_category()) return SystemError(ec.value(), op, path);
  std::string reason =
      ec.category() == std::generic_category() ? std::strerror(ec.value()) : ec.message();
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(Prefix(op, path) + reason, ec.value());
}

Error ErrnoError(int code, std::string_view op, const std::filesystem::path& path) {
  return FromErrorCode(std::error_code(code, std::generic_category()), op, path);
}

Error LastErrnoError(std::string_view op, const std::filesystem::path& path) {
  return ErrnoError(errno != 0 ? errno : EIO, op, path);
}

}  // namespace quorvel::platform
