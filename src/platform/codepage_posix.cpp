// GBK decoding through the C library's iconv (glibc carries GBK).
#include <iconv.h>

#include <cerrno>

#include "platform/file_names.h"

namespace quorvel::platform {

std::optional<std::string> Utf8FromGbk(std::string_view bytes) {
  iconv_t cd = ::iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  std::string out(bytes.size() * 2 + 4, '\0');  // GBK pairs become 3 bytes at most
  char* in_ptr = in.data();
  std::size_t in_left = in.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  const std::size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || in_left != 0) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace quorvel::platform
