#include "platform/long_path.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

// A folder name of `n` characters, to push a path past the limit.
std::wstring Deep(std::size_t n) { return std::wstring(n, L'd'); }

TEST(LongPathTest, OnlyLongAbsoluteDrivePathsTakeTheLongForm) {
  const std::wstring d = Deep(300);
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  const Case cases[] = {
      // Short paths, whatever their form, are left to the system.
      {L"C:\\Quorvel\\下载\\a.jpg", L"C:\\Quorvel\\下载\\a.jpg"},
      {L"C:/x/../y", L"C:/x/../y"},
      {L"C:\\" + Deep(kLongPathFrom - 4), L"C:\\" + Deep(kLongPathFrom - 4)},
      // From the limit on: prefixed, separators made backslashes.
      {L"C:\\" + Deep(kLongPathFrom - 3), L"\\\\?\\C:\\" + Deep(kLongPathFrom - 3)},
      {L"D:/" + d + L"/客户/a.jpg", L"\\\\?\\D:\\" + d + L"\\客户\\a.jpg"},
      {L"c:\\" + d + L"\\x", L"\\\\?\\c:\\" + d + L"\\x"},
      // The system resolves neither "." nor ".." nor doubled separators in
      // the long form: done here.
      {L"C:\\a\\.\\b\\..\\" + d + L"\\\\c\\", L"\\\\?\\C:\\a\\" + d + L"\\c\\"},
      {L"C:\\..\\..\\" + d, L"\\\\?\\C:\\" + d},
      {L"C:\\" + d + L"\\..", L"\\\\?\\C:\\"},
      // Already long or a device path: unchanged.
      {L"\\\\?\\C:\\" + d + L"\\.\\x", L"\\\\?\\C:\\" + d + L"\\.\\x"},
      {L"\\\\.\\C:\\" + d, L"\\\\.\\C:\\" + d},
      // Network paths are refused elsewhere and never become \\?\UNC\.
      {L"\\\\server\\share\\" + d, L"\\\\server\\share\\" + d},
      {L"//server/share/" + d, L"//server/share/" + d},
      // Relative, drive-relative and rooted-without-drive paths: unchanged.
      {L"photos\\" + d, L"photos\\" + d},
      {L"C:" + d + L"\\x", L"C:" + d + L"\\x"},
      {L"\\" + d, L"\\" + d},
      {L"1:\\" + d, L"1:\\" + d},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LongPathForm(c.in), c.out) << std::string(c.in.begin(), c.in.begin() + 12);
  }
}

TEST(LongPathTest, LongPathChangesNothingOffWindows) {
#ifdef _WIN32
  const std::filesystem::path drive = std::filesystem::path(L"C:\\") / Deep(300);
  EXPECT_EQ(LongPath(drive).native(), L"\\\\?\\C:\\" + Deep(300));
  EXPECT_EQ(LongPath(L"C:\\short").native(), L"C:\\short");
#else
  const std::filesystem::path p = std::filesystem::path("/tmp") / std::string(300, 'x');
  EXPECT_EQ(LongPath(p), p);
#endif
}

}  // namespace
}  // namespace quorvel::platform
