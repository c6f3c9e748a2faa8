// Names of files as other systems write them: text decoding of names that come
// without a declared encoding, and the Windows rules for names that must stay
// ordinary files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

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
