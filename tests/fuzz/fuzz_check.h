// What the fuzz targets share: a property check that stops the run with a
// readable message (libFuzzer then saves the input), and a sandbox folder per
// target process on a memory-backed file system where there is one, so that
// targets which write files are not slowed down by the disk.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

[[noreturn]] inline void PropertyViolated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property violated at %s:%d: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

/// A fresh folder for this process, removed again at exit; /dev/shm when it is
/// writable, else the system's temporary folder.
inline const std::filesystem::path& Sandbox() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) base = std::filesystem::temp_directory_path();
    std::string tmpl = (base / "quorvel-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Sandbox(), ignored);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

inline std::string_view AsText(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quorvel::fuzz

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) ::quorvel::fuzz::PropertyViolated(#cond, __FILE__, __LINE__); \
  } while (0)
