// Windows needs no per-thread locale: file names reach the OS as UTF-16, and the
// archive code asks for entry names in UTF-8 or UTF-16 directly.
#include "platform/thread_locale.h"

namespace quorvel::platform {

ScopedUtf8Locale::ScopedUtf8Locale() = default;
ScopedUtf8Locale::~ScopedUtf8Locale() = default;

}  // namespace quorvel::platform
