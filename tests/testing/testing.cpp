/*
 * Gives tests throwaway folders, a polling wait and whole-file reads and writes. A Sandbox owns
 * its directory from construction to destruction, so what a test puts below it goes when the
 * object does. The file helpers report no stream errors: ReadFile gives an empty string for a file
 * it cannot open, and ReadLogFolder builds on that.
 */
#include "testing/testing.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorvel::testing {

Sandbox::Sandbox() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("quorvel-test-" + std::to_string(rd()));
    // False means the directory already existed, so a folder left by another run is never adopted
    // and a new number is drawn.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a sandbox folder");
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Restore write permission on anything a test made read-only, so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the increment descends, so a locked directory is opened up before its entries
    // are read.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look catches a condition that came true during the final sleep, and gives a zero
  // deadline one check.
  return condition();
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ReadLogFolder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  // Directory iteration has no guaranteed order.
  std::ranges::sort(files);
  std::string all;
  for (const auto& file : files) all += ReadFile(file);
  return all;
}

std::filesystem::path BinaryDir() { return QUORVEL_BINARY_DIR; }

}  // namespace quorvel::testing
