// Per-thread text encoding for C libraries that convert names through the
// current locale.
#pragma once

namespace quorvel::platform {

/// While alive, the calling thread converts multibyte text as UTF-8, whatever the
/// process locale is (the program never calls setlocale, so it runs in "C",
/// where non-ASCII names cannot be converted at all). Other threads are not
/// affected. Does nothing where the system has no per-thread locale or no UTF-8
/// locale. Must be destroyed on the thread that created it.
class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale();
  ~ScopedUtf8Locale();
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

 private:
  void* locale_ = nullptr;
  void* previous_ = nullptr;
};

}  // namespace quorvel::platform
