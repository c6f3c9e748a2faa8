// Inside the platform layer only: whole pages for large buffers read once.
#pragma once

#include <cstddef>

namespace quorvel::platform {

/// At least `size` bytes of zeroed pages; sets `capacity` to what was given.
/// Throws std::bad_alloc when the system has none.
char* AllocatePages(std::size_t size, std::size_t& capacity);
void FreePages(char* pages, std::size_t capacity);

}  // namespace quorvel::platform
