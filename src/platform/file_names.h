// Names of files as other systems write them: text decoding of names that come
// without a declared encoding, and the Windows rules for names that must stay
// ordinary files: which characters divide a path, what a ":" means, which names
// open devices, and that case does not tell two names apart. The rest of the
// program asks these instead of testing which system it was built for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

#ifdef _WIN32
/// Whether names here follow the Windows rules below.
inline constexpr bool kWindowsFileNames = true;
/// What divides the levels of a path here: Windows takes "\" and "/" alike.
inline constexpr std::string_view kPathSeparators = "/\\";
#else
inline constexpr bool kWindowsFileNames = false;
inline constexpr std::string_view kPathSeparators = "/";
#endif

/// Whether `segment`, one level of a path, holds a ":", which Windows takes as a
/// drive ("C:x" is x in drive C's current folder) or a stream designator
/// ("name:stream" writes a hidden part of "name"): either leaves the folder the
/// level was meant to be in. Always false elsewhere, where ":" is a character.
[[nodiscard]] constexpr bool HasDriveOrStreamDesignator(std::string_view segment) {
  return kWindowsFileNames && segment.find(':') != std::string_view::npos;
}

/// Whether the UTF-8 names `a` and `b` name the same file here: on Windows,
/// where names ignore case, ASCII letters match in either case.
[[nodiscard]] bool SameFileName(std::string_view a, std::string_view b);

/// `bytes` decoded as GBK (Windows code page 936, what Chinese Windows programs
/// write), as UTF-8; std::nullopt when they are not valid GBK. The same result on
/// every platform.
[[nodiscard]] std::optional<std::string> Utf8FromGbk(std::string_view bytes);

/// One level of a path made safe for Windows: a reserved device name (CON, PRN,
/// AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 and the ports with a superscript
/// 1-3, with or without an extension, any case) gets an
/// underscore after its stem, and a name ending in a dot or a space gets one at
/// its end. Windows would otherwise open a device, or silently drop the dots and
/// spaces. Other names are returned unchanged.
[[nodiscard]] std::string WindowsSafeName(std::string name);

}  // namespace quorvel::platform
