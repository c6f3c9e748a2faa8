// The built-in files: page templates, the browser libraries and the program
// icon, compiled into the program (cmake/EmbedFiles.cmake) and looked up by
// their path under "assets/". Read-only data, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace quorvel::assets {

struct Asset {
  /// "assets/icon.ico", "assets/layui/css/layui.css", "assets/templates/layout.mustache"...
  std::string_view path;
  std::string_view data;
};

/// Every built-in file.
std::span<const Asset> AllAssets();

/// The file at exactly this path, or null.
inline const Asset* FindAsset(std::string_view path) {
  for (const Asset& asset : AllAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

}  // namespace quorvel::assets
