#include <cerrno>
#include <cstring>

#include "platform/system_error.h"

namespace quorvel::platform {
namespace {

// Lower-case reason text, the way the OS tools print it ("permission denied").
std::string Reason(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

Error SystemError(int code, std::string_view op, const std::filesystem::path& path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path.string();
  }
  if (!text.empty()) text += ": ";
  text += Reason(code);
  return Error(std::move(text), code);
}

Error LastSystemError(std::string_view op, const std::filesystem::path& path) {
  return SystemError(errno, op, path);
}

Error ErrnoError(int code, std::string_view op, const std::filesystem::path& path) {
  return SystemError(code, op, path);
}

Error LastErrnoError(std::string_view op, const std::filesystem::path& path) {
  return SystemError(errno != 0 ? errno : EIO, op, path);
}

Error FromErrorCode(const std::error_code& ec, std::string_view op,
                    const std::filesystem::path& path) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return SystemError(ec.value(), op, path);
  }
  // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict inside
  // libstdc++ for `literal + std::string&&`.
  std::string text(op);
  if (!path.empty()) text.append(" ").append(path.string());
  text.append(": ").append(ec.message());
  return Error(std::move(text), ec.value());
}

}  // namespace quorvel::platform
