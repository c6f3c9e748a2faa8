/*
 * Gives the calling thread a UTF-8 character locale for the object's lifetime; if setup fails,
 * locale_ stays null and destruction changes nothing.
 */
#include <locale.h>

#include "platform/thread_locale.h"

namespace quorvel::platform {

ScopedUtf8Locale::ScopedUtf8Locale() {
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return;
  locale_t previous = ::uselocale(utf8);
  if (previous == static_cast<locale_t>(nullptr)) {
    ::freelocale(utf8);
    return;
  }
  locale_ = utf8;
  previous_ = previous;
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
  // The earlier locale goes back first, since freeing one still in use is undefined.
  if (locale_ == nullptr) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(locale_));
}

}  // namespace quorvel::platform
