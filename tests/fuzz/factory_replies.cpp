// The factory system's replies (order list, login, token check, logout,
// hello; the download report's body is never read, only its head): the first
// byte picks the reply and how much of the body is read. A decoded reply
// written back as JSON decodes to the same record.
#include <string>

#include "factory/records.h"
#include "fuzz_check.h"

namespace {

using namespace quorvel::factory;

template <typename Decode>
void RoundTrip(Decode decode, std::string_view body, JsonExtent extent) {
  const auto first = decode(body, extent);
  if (!first) return;
  const std::string written = ToJSON(*first).dump();
  const auto again = decode(written, JsonExtent::kWholeBody);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(ToJSON(*again).dump() == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char pick = data[0];
  const std::string_view body = quorvel::fuzz::AsText(data + 1, size - 1);
  const JsonExtent extent = (pick & 0x80) ? JsonExtent::kFirstValue : JsonExtent::kWholeBody;
  switch (pick % 5) {
    case 0:
      RoundTrip(DecodeOrderListResponse, body, extent);
      break;
    case 1:
      RoundTrip(DecodeLoginResponse, body, extent);
      break;
    case 2:
      RoundTrip(DecodeCheckLoginResponse, body, extent);
      break;
    case 3:
      RoundTrip(DecodeLogoutResponse, body, extent);
      break;
    default:
      RoundTrip(DecodeHelloResponse, body, extent);
      break;
  }
  return 0;
}
