/*
 * Settings sit in three layers, and a read takes the first one holding the key: overrides, then
 * file values, then defaults. Load refills only the file layer, and Set and its relatives change
 * only the overrides. Keys pass through Lower before they reach a layer, because the maps compare
 * them exactly. Public methods that touch the layers take mu_ and then rely on Lookup, StringOf
 * and Render, which expect it to be held already. Writing merges the layers into one object and
 * leaves them as they are.
 */
#include "support/config_store.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/system_error.h"
#include "support/text.h"

namespace quorvel::support {
namespace {

std::string Lower(std::string_view key) { return AsciiLower(key); }

}  // namespace

ConfigStore::ConfigStore(std::filesystem::path file) : file_(std::move(file)) {}

void ConfigStore::SetDefault(std::string_view key, nlohmann::json value) {
  platform::MutexLock lock(mu_);
  defaults_[Lower(key)] = std::move(value);
}

Result<ConfigStore::LoadOutcome> ConfigStore::Load() {
  std::error_code ec;
  // If the existence check itself fails, the code goes on to the open, so the caller gets an error
  // instead of kMissing.
  if (!std::filesystem::exists(file_, ec) && !ec) return LoadOutcome::kMissing;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return Fail(platform::LastErrnoError("open", file_));
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return Fail(platform::LastErrnoError("read", file_));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(buffer.str());
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!parsed.is_object()) return Fail("config.json does not hold a JSON object");
  // Taken only once parsing has succeeded, so a failed load keeps the earlier file values and
  // readers do not wait for the disk.
  platform::MutexLock lock(mu_);
  // Cleared first so that a key no longer in the file falls back to its default. Overrides survive
  // a reload and still win.
  from_file_.clear();
  for (auto& [key, value] : parsed.items()) from_file_[Lower(key)] = value;
  return LoadOutcome::kLoaded;
}

// Expects a lowercased key. A null stored in a higher layer also ends the search, so it hides the
// values below it: the key then counts as not set and Render leaves it out.
nlohmann::json ConfigStore::Lookup(const std::string& key) const {
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  if (auto it = from_file_.find(key); it != from_file_.end()) return it->second;
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  return nullptr;
}

std::string ConfigStore::GetString(std::string_view key) const {
  platform::MutexLock lock(mu_);
  return StringOf(Lower(key));
}

std::string ConfigStore::StringOf(const std::string& key) const {
  const auto v = Lookup(key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  // Tested before the signed case, because is_number_integer is true for unsigned values too;
  // 18446744073709551615 would otherwise come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number()) return v.dump();
  return {};
}

std::int64_t ConfigStore::GetInt(std::string_view key) const {
  platform::MutexLock lock(mu_);
  const auto v = Lookup(Lower(key));
  // Numbers beyond the 64-bit range cannot be converted: they read as 0, like
  // any other unconvertible value (a cast would be undefined).
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(u)
               : 0;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 is exactly representable; every double below it converts.
    constexpr double kLimit = 9223372036854775808.0;
    // The fraction is cut off toward zero: 3.9 reads as 3 and -3.9 as -3.
    return std::isfinite(d) && d > -kLimit && d < kLimit ? static_cast<std::int64_t>(d) : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s(Trim(v.get<std::string>()));
    std::int64_t out = 0;
    auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The number must fill the whole trimmed text. "42" reads as 42, but "42x", "4.5" and digits
    // beyond the 64-bit range fall through to 0.
    if (err == std::errc() && end == s.data() + s.size()) return out;
  }
  return 0;
}

bool ConfigStore::GetBool(std::string_view key) const {
  platform::MutexLock lock(mu_);
  const auto v = Lookup(Lower(key));
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    // Only these exact spellings count as true; the text is not trimmed, and "yes" reads as false.
    return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
  }
  return false;
}

bool ConfigStore::IsSet(std::string_view key) const {
  platform::MutexLock lock(mu_);
  return !Lookup(Lower(key)).is_null();
}

void ConfigStore::Set(std::string_view key, nlohmann::json value) {
  platform::MutexLock lock(mu_);
  overrides_[Lower(key)] = std::move(value);
}

bool ConfigStore::CompareAndSet(std::string_view key, std::string_view expected,
                                nlohmann::json value) {
  platform::MutexLock lock(mu_);
  const std::string k = Lower(key);
  // Uses StringOf because mu_ is already held. The comparison is on text, so a stored number 5
  // matches "5", and a missing key matches an empty `expected`.
  if (StringOf(k) != expected) return false;
  overrides_[k] = std::move(value);
  return true;
}

// Layers are copied from lowest to highest precedence, so default 1, file 2 and override 3 give 3.
// Nulls are dropped only after the merge, otherwise a hidden default would reappear.
std::string ConfigStore::Render() const {
  std::map<std::string, nlohmann::json> all = defaults_;
  for (const auto& [k, v] : from_file_) all[k] = v;
  for (const auto& [k, v] : overrides_) all[k] = v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : all) {
    if (!v.is_null()) out[k] = v;
  }
  return out.dump(2);
}

Result<void> ConfigStore::Write() const {
  platform::MutexLock lock(mu_);
  // Replaced through a temporary file so that a crash mid-write cannot leave a
  // half-written config.json, which would stop the next start.
  auto tmp = file_;
  tmp += ".tmp";
  return platform::WriteFileAtomically(file_, Render(), tmp, 0644);
}

Result<void> ConfigStore::SetAllAndWrite(const std::map<std::string, nlohmann::json>& values) {
  platform::MutexLock lock(mu_);
  std::map<std::string, std::optional<nlohmann::json>> previous;
  for (const auto& [key, value] : values) {
    const std::string k = Lower(key);
    const auto it = overrides_.find(k);
    // emplace keeps the first entry, so when two keys differ only in case, the value from before
    // this call is the one remembered. nullopt marks a key that had no override.
    previous.emplace(k, it == overrides_.end() ? std::nullopt : std::optional(it->second));
    overrides_[k] = value;
  }
  auto tmp = file_;
  tmp += ".tmp";
  auto written = platform::WriteFileAtomically(file_, Render(), tmp, 0644);
  if (!written) {
    for (auto& [key, value] : previous) {
      if (value) {
        overrides_[key] = std::move(*value);
      } else {
        // Erased rather than set to null, so the file value or default shows through again.
        overrides_.erase(key);
      }
    }
  }
  return written;
}

Result<void> ConfigStore::WriteNew() const {
  platform::MutexLock lock(mu_);
  // Whether the file exists is left to kCreateNew, not checked beforehand, so no other process can
  // slip in between a check and the creation.
  auto file = platform::WritableFile::Open(file_, platform::WritableFile::Mode::kCreateNew, 0644);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(Render()); !r) return r;
  if (auto r = file->Sync(); !r) return r;
  return file->Close();
}

}  // namespace quorvel::support
