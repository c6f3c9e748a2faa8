// Page rendering: every page is the shared layout around the page's own
// template, which the layout shows as its "content" partial. The templates are
// mustache partials named by their file stem; the layout lists the route
// table's pages in its navigation and always ends with the "scripts" partial,
// the downloads page's script. A new page is its line in the route table and
// its template.
#include <map>
#include <mstch/mstch.hpp>
#include <stdexcept>
#include <string>

#include "console/assets.h"
#include "console/console.h"
#include "console/internal.h"

namespace quorvel::console {
namespace {

constexpr std::string_view kTemplateDir = "assets/templates/";
constexpr std::string_view kTemplateExt = ".mustache";

/// Every template by name, read once from the built-in files.
const std::map<std::string, std::string>& Templates() {
  static const std::map<std::string, std::string> templates = [] {
    std::map<std::string, std::string> out;
    for (const assets::Asset& asset : assets::AllAssets()) {
      if (!asset.path.starts_with(kTemplateDir) || !asset.path.ends_with(kTemplateExt)) continue;
      std::string_view name = asset.path.substr(kTemplateDir.size());
      name.remove_suffix(kTemplateExt.size());
      out.emplace(std::string(name), std::string(asset.data));
    }
    return out;
  }();
  return templates;
}

mstch::node ToNode(const nlohmann::json& value);

mstch::map ToMap(const nlohmann::json& object) {
  mstch::map map;
  for (const auto& [key, item] : object.items()) map.emplace(key, ToNode(item));
  return map;
}

mstch::node ToNode(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return ToMap(value);
    case nlohmann::json::value_t::array: {
      mstch::array array;
      for (const auto& item : value) array.push_back(ToNode(item));
      return array;
    }
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return value.dump();
    default:
      return std::string();
  }
}

/// The navigation: every page of the route table that has a title in it, in
/// table order, by the name its path gives it ("/logs": "logs"). The template
/// writes the slash itself, since values it shows are escaped, "/" included.
const mstch::array& Navigation() {
  static const mstch::array nav = [] {
    mstch::array out;
    for (const Route& route : RouteTable()) {
      if (route.nav_title.empty()) continue;
      out.emplace_back(mstch::map{{"Name", std::string(route.pattern.substr(1))},
                                  {"Title", std::string(route.nav_title)}});
    }
    return out;
  }();
  return nav;
}

}  // namespace

Result<std::string> RenderPage(std::string_view page, const nlohmann::json& data) {
  const auto& templates = Templates();
  const auto it = templates.find(std::string(page));
  const auto layout = templates.find("layout");
  if (it == templates.end() || it == layout || page == "scripts" || layout == templates.end())
    return Fail("页面模板不存在: " + std::string(page));
  if (!data.is_object()) return Fail("页面数据不是对象: " + std::string(page));
  try {
    mstch::map context = ToMap(data);
    context["Nav"] = Navigation();
    std::map<std::string, std::string> partials(templates.begin(), templates.end());
    partials["content"] = it->second;
    return mstch::render(layout->second, context, partials);
  } catch (const std::exception& e) {
    return Fail("渲染页面失败: " + std::string(e.what()));
  }
}

void ReplyHtml(httplib::Response& res, std::string body) {
  res.status = 200;
  res.set_content(std::move(body), "text/html; charset=utf-8");
}

void ReplyJson(httplib::Response& res, const nlohmann::ordered_json& body) {
  res.status = 200;
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void ReplyPage(httplib::Response& res, std::string_view page, const nlohmann::json& data) {
  auto html = RenderPage(page, data);
  if (!html) throw std::runtime_error(html.error().message);
  ReplyHtml(res, std::move(*html));
}

void Redirect(httplib::Response& res, const std::string& location) {
  res.status = 302;
  res.set_header("Location", location);
}

}  // namespace quorvel::console
