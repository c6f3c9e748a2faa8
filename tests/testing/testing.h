// Shared test fixtures: a sandbox folder that is removed afterwards, waiting on
// a condition with a deadline, and small file helpers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvel::testing {

/// A fresh, empty folder under the system's temporary folder, removed (with
/// everything in it) when the object goes away.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

/// Polls `condition` until it holds or the deadline passes; returns its last value.
/// The deadline only bounds a failure: a sanitizer build with the CI's other
/// builds beside it has taken over ten seconds to start a program and open a link.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(30));

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view data);

/// Everything in the log folder `dir`: its day files joined in name (date) order;
/// empty when there is no such folder.
std::string ReadLogFolder(const std::filesystem::path& dir);

/// Folder holding the built test helper programs and the main executable.
std::filesystem::path BinaryDir();

}  // namespace quorvel::testing
