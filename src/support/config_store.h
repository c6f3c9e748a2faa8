// The configuration store: every setting of the program, backed by config.json.
//
// Keys are looked up without regard to case. Reads name the type they want and
// convert what is stored ("5" reads as 5; a missing or unconvertible value reads
// as the type's zero value). A Set takes effect for every later read at once; a
// Write stores every key that has a value (defaults included) as one JSON object,
// keys in alphabetical order, two-space indentation. Safe for use from any
// thread: each read, set and write holds one lock, a write for the whole file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/mutex.h"

namespace quorvel::support {

class ConfigStore {
 public:
  enum class LoadOutcome { kLoaded, kMissing };

  explicit ConfigStore(std::filesystem::path file);

  void SetDefault(std::string_view key, nlohmann::json value);
  /// Reads the file; its values take precedence over the defaults. A missing file
  /// is reported as kMissing, anything else that stops reading as an error.
  [[nodiscard]] Result<LoadOutcome> Load();

  [[nodiscard]] std::string GetString(std::string_view key) const;
  [[nodiscard]] std::int64_t GetInt(std::string_view key) const;
  [[nodiscard]] bool GetBool(std::string_view key) const;
  [[nodiscard]] bool IsSet(std::string_view key) const;

  void Set(std::string_view key, nlohmann::json value);
  /// Sets `key` to `value` only if it still reads (as GetString) as `expected`,
  /// in one step under the store's lock; false, and nothing changed, otherwise.
  [[nodiscard]] bool CompareAndSet(std::string_view key, std::string_view expected,
                                   nlohmann::json value);
  /// Replaces the file with every key that has a value.
  [[nodiscard]] Result<void> Write() const;
  /// Sets every key of `values` and writes the file as one step: when the write
  /// fails, those keys get back the values they had, so the store still matches
  /// the file. Other writers wait while this runs.
  [[nodiscard]] Result<void> SetAllAndWrite(const std::map<std::string, nlohmann::json>& values);
  /// Like Write, but fails if the file already exists.
  [[nodiscard]] Result<void> WriteNew() const;

  [[nodiscard]] const std::filesystem::path& file() const { return file_; }

 private:
  [[nodiscard]] nlohmann::json Lookup(const std::string& key) const REQUIRES(mu_);
  [[nodiscard]] std::string StringOf(const std::string& key) const REQUIRES(mu_);
  [[nodiscard]] std::string Render() const REQUIRES(mu_);

  const std::filesystem::path file_;
  mutable platform::Mutex mu_;
  std::map<std::string, nlohmann::json> defaults_ GUARDED_BY(mu_);
  std::map<std::string, nlohmann::json> from_file_ GUARDED_BY(mu_);
  std::map<std::string, nlohmann::json> overrides_ GUARDED_BY(mu_);
};

}  // namespace quorvel::support
