// GBK decoding through the system's code page 936 tables.
#include <windows.h>

#include "platform/file_names.h"
#include "platform/text_win32.h"

namespace quorvel::platform {

namespace {
constexpr UINT kGbkCodePage = 936;
}

std::optional<std::string> Utf8FromGbk(std::string_view bytes) {
  // Answered here because MultiByteToWideChar treats a zero length as an error.
  if (bytes.empty()) return std::string();
  const int size = static_cast<int>(bytes.size());
  // The first call only counts the UTF-16 units needed: the bytes C4 E3 give n = 1.
  // MB_ERR_INVALID_CHARS makes malformed input fail instead of being replaced.
  const int n =
      ::MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(),
                            n) != n) {
    return std::nullopt;
  }
  return win32::Narrow(wide);
}

}  // namespace quorvel::platform
