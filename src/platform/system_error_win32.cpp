#include <windows.h>

#include <cerrno>
#include <cstring>

#include "platform/system_error.h"
#include "platform/text_win32.h"

namespace quorvel::platform {
namespace {

// The system's own text for a Windows error code, without the trailing line break.
std::string Reason(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = win32::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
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
  return Error(Prefix(op, path) + Reason(static_cast<DWORD>(code)), code);
}

Error LastSystemError(std::string_view op, const std::filesystem::path& path) {
  return SystemError(static_cast<int>(GetLastError()), op, path);
}

Error FromErrorCode(const std::error_code& ec, std::string_view op,
                    const std::filesystem::path& path) {
  // <filesystem> reports Windows codes in the system category and C library
  // codes in the generic one.
  if (ec.category() == std::system_category()) return SystemError(ec.value(), op, path);
  std::string reason = ec.category() == std::generic_category() ? std::strerror(ec.value())
                                                                  : ec.message();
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
