// The error value every fallible operation of the program returns.
//
// Operations return std::expected<T, Error> and never throw across module
// boundaries. An Error carries the user-visible text exactly as it is shown or
// logged (mostly Chinese), plus the OS error code when one caused it. Causes are
// chained by prefixing: Wrap("读取配置文件失败", cause) reads
// "读取配置文件失败: <cause text>".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

struct Error {
  std::string message;
  /// errno on POSIX, GetLastError() on Windows; 0 when no OS call failed.
  int code = 0;

  Error() = default;
  explicit Error(std::string msg, int os_code = 0) : message(std::move(msg)), code(os_code) {}

  [[nodiscard]] const std::string& what() const { return message; }

  /// "<prefix>: <cause>", keeping the cause's OS code.
  [[nodiscard]] static Error Wrap(std::string_view prefix, const Error& cause) {
    std::string text(prefix);
    text += ": ";
    text += cause.message;
    return Error(std::move(text), cause.code);
  }
};

template <typename T = void>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure: `return Fail("...");`.
inline std::unexpected<Error> Fail(std::string message, int os_code = 0) {
  return std::unexpected<Error>(Error(std::move(message), os_code));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace quorvel
