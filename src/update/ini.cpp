// The reader of version.ini. Only the default section matters to the updater, so
// everything from the first section header on is read only far enough to tell
// whether the text is INI at all.
#include <algorithm>
#include <map>

#include "support/text.h"
#include "update/update.h"

namespace quorvel::update {
namespace {

using support::Trim;

std::string_view Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == v.back() &&
      (v.front() == '"' || v.front() == '\'' || v.front() == '`')) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

// References are followed at most this many rounds; a value that still holds a
// resolvable reference after that (a cycle, or a chain doubling its size each
// round) fails the whole file.
constexpr int kMaxDepth = 10;
// Every round may multiply a value (a key that refers to another twice doubles
// per round), so the text that replacements add is bounded for the whole file.
constexpr std::size_t kMaxExpansion = 1 << 20;

// Replaces %(name)s references with the raw value of `name`, one reference name
// per round and every occurrence of it, as long as names resolve; a reference to
// an unknown key, or a key referring to itself, stops the expansion there.
// `budget` is what the replacements may still add; a value that would exceed it
// fails the whole file.
[[nodiscard]] Result<std::string> Interpolate(
    const std::string& key, std::string value,
    const std::map<std::string, std::string, std::less<>>& raw, std::size_t& budget) {
  for (int depth = 0;; ++depth) {
    std::size_t start = value.find("%(");
    std::size_t close = std::string::npos;
    while (start != std::string::npos) {
      close = value.find(')', start + 2);
      if (close != std::string::npos && close > start + 2 && close + 1 < value.size() &&
          value[close + 1] == 's') {
        break;
      }
      start = value.find("%(", start + 1);
    }
    if (start == std::string::npos) break;
    const std::string name = value.substr(start + 2, close - start - 2);
    const auto it = raw.find(name);
    if (it == raw.end() || name == key) break;
    if (depth == kMaxDepth) {
      return Fail("value of \"" + key + "\" still holds %(...)s references after " +
                  std::to_string(kMaxDepth) + " rounds");
    }
    const std::string reference = value.substr(start, close + 2 - start);
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit = value.find(reference); hit != std::string::npos;
         hit = value.find(reference, pos)) {
      if (it->second.size() > budget) {
        return Fail("value of \"" + key + "\" grows beyond " + std::to_string(kMaxExpansion) +
                    " bytes through %(...)s references");
      }
      budget -= it->second.size();
      out.append(value, pos, hit - pos);
      out += it->second;
      pos = hit + reference.size();
    }
    out.append(value, pos);
    value = std::move(out);
  }
  return value;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseIni(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> order;
  std::map<std::string, std::string, std::less<>> raw;
  bool in_default = true;
  int line_number = 0;
  while (!text.empty() || line_number == 0) {
    ++line_number;
    const auto eol = text.find('\n');
    const std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.find(']') == std::string_view::npos) {
        return Fail("unclosed section: " + std::string(line));
      }
      in_default = false;
      continue;
    }
    if (!in_default) continue;
    const auto sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) continue;
    const std::string key(Trim(line.substr(0, sep)));
    if (key.empty()) continue;
    const std::string value(Unquote(Trim(line.substr(sep + 1))));
    if (!raw.contains(key)) order.push_back(key);
    raw[key] = value;
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(order.size());
  std::size_t budget = kMaxExpansion;
  for (const auto& key : order) {
    auto value = Interpolate(key, raw[key], raw, budget);
    if (!value) return Fail(value.error());
    out.emplace_back(key, std::move(*value));
  }
  return out;
}

}  // namespace quorvel::update
