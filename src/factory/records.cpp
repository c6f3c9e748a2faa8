/*
 * Turns reply bodies into typed records and records back into JSON. A public decoder goes through
 * the Decode template, which parses the body and hands the root value to the Read overload for the
 * record; that overload pairs member names with Readers, and ReadObject runs the Reader of each
 * non-null member it knows. Readers for nested records, lists and maps call Read again, so control
 * descends with the JSON while the path for error texts grows. The first failure goes up unchanged
 * and the half-filled record is dropped. ToJSON spells the names out separately, so a new field
 * needs an entry on both sides.
 */
#include "factory/records.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>

#include "support/text.h"

namespace quorvel::factory {

namespace {

using Json = nlohmann::ordered_json;

using support::EqualsIgnoreCase;

// type_name() answers "number" for integers and fractions alike, so a refused 1.5 would read as
// "number into code (integer)"; naming the float case shows the reason.
const char* TypeName(const Json& j) {
  if (j.is_number_float()) return "number with a fraction";
  return j.type_name();
}

// Text where an order line wants a number gives, for example, "json: cannot unmarshal string into
// data.list[2].itemnum (integer)". The offending value itself is not quoted.
std::unexpected<Error> TypeError(const Json& j, const std::string& path, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(TypeName(j)) + " into " + path + " (" +
              std::string(want) + ")");
}

// A field's reader: decodes one non-null JSON value into the field it was made for.
using Reader = std::function<Result<void>(const Json&, const std::string& path)>;

// `read` holds a reference to its field, so a Member is usable only while the record it was made
// for is alive.
struct Member {
  std::string_view name;
  Reader read;
};

// Walks the JSON's members rather than the table, so the reply's order decides between spellings:
// {"Code":1,"code":200} leaves 200. A null value succeeds and changes nothing, so a body of just
// null decodes to a record with code 0. `members` refers to the caller's temporary array, which
// lasts only until the call's full expression ends, and must not be kept.
[[nodiscard]] Result<void> ReadObject(const Json& j, const std::string& path,
                                      std::initializer_list<Member> members) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, path, "object");
  for (const auto& [key, value] : j.items()) {
    // Has to come before the lookup, because the Int, Str, List and Map readers refuse null as a
    // wrong type. A later null does not erase an earlier value either: {"code":200,"Code":null}
    // stays 200.
    if (value.is_null()) continue;
    for (const Member& m : members) {
      if (!EqualsIgnoreCase(key, m.name)) continue;
      // The path takes the table's spelling, not the reply's. It grows from "" to "data",
      // "data.list", "data.list[2]" and "data.list[2].itemnum"; the empty check keeps a leading
      // dot off top-level names.
      auto r = m.read(value, path.empty() ? std::string(m.name) : path + "." + std::string(m.name));
      if (!r) return r;
      break;
    }
  }
  return {};
}

// The JSON library stores non-negative integers as unsigned and negative ones as signed, hence the
// two branches. 1.0 is stored as a float and refused, and so is 18446744073709551616, which no
// longer fits 64 bits and is parsed as a float.
Reader Int(std::int64_t& field) {
  return [&field](const Json& j, const std::string& path) -> Result<void> {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      // Checked before the cast: 9223372036854775807 passes, while 9223372036854775808 would turn
      // into the lowest negative value.
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail("json: number " + j.dump() + " overflows " + path + " (integer)");
      }
      field = static_cast<std::int64_t>(v);
      return {};
    }
    // Only negative integers get past this check; is_number_integer() is also true for unsigned
    // values, but those have returned above.
    if (!j.is_number_integer()) return TypeError(j, path, "integer");
    field = j.get<std::int64_t>();
    return {};
  };
}

// Numbers are not converted: "orderId": 15 fails, "orderId": "15" is read. An empty text is
// accepted and afterwards looks the same as a missing member.
Reader Str(std::string& field) {
  return [&field](const Json& j, const std::string& path) -> Result<void> {
    if (!j.is_string()) return TypeError(j, path, "string");
    field = j.get<std::string>();
    return {};
  };
}

[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, UserInfo& r) {
  return ReadObject(j, path, {{"id", Int(r.Id)}, {"username", Str(r.Name)}});
}

// One ill-typed member in one order line fails the whole order list, not just that line.
[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, OrderProduct& r) {
  return ReadObject(j, path,
                    {{"id", Int(r.Id)},
                     {"itemnum", Int(r.Itemnum)},
                     {"projectcount", Int(r.ProjectCount)},
                     {"itemname", Str(r.Itemname)},
                     {"projectsname", Str(r.ProjectsName)},
                     {"orderId", Str(r.OrderId)},
                     {"sorting", Int(r.Sorting)},
                     {"itemsize", Str(r.Itemsize)},
                     {"wname", Str(r.Wname)},
                     {"wphone", Str(r.Wphone)},
                     {"mphone", Str(r.Mphone)},
                     {"mname", Str(r.Mname)},
                     {"bbname", Str(r.Bbname)},
                     {"sp_shop_name", Str(r.SpShopName)},
                     {"take_takaddress", Str(r.TakeAddress)},
                     {"address_sheng", Str(r.Sheng)},
                     {"address_shi", Str(r.Shi)},
                     {"address_qu", Str(r.Qu)},
                     {"address", Str(r.Address)},
                     {"currentfc", Int(r.Currentfc)},
                     {"targetdate", Str(r.Targetdate)},
                     {"referreddate", Str(r.Referreddate)},
                     {"Urgent", Int(r.Urgent)}});
}

[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, TakdAddress& r) {
  return ReadObject(j, path,
                    {{"address", Str(r.Address)},
                     {"address_sheng", Str(r.AddressSheng)},
                     {"address_shi", Str(r.AddressShi)},
                     {"address_qu", Str(r.AddressQu)},
                     {"address_phone", Str(r.AddressPhone)},
                     {"address_name", Str(r.AddressName)}});
}

// The Read overload for T must be declared above this template. Argument-dependent lookup searches
// T's own namespace but does not look into the unnamed namespace inside it, so an overload added
// further down would not be found.
template <typename T>
Reader Rec(T& field) {
  return [&field](const Json& j, const std::string& path) { return Read(j, path, field); };
}

// A null element passes through Read untouched and becomes an empty record, so the vector has as
// many entries as the JSON array and the indexes in error paths match it.
template <typename T>
Reader List(std::vector<T>& field) {
  return [&field](const Json& j, const std::string& path) -> Result<void> {
    if (!j.is_array()) return TypeError(j, path, "array");
    // A reply can carry the list twice under different letter case; clearing makes the later one
    // replace the earlier instead of being appended to it.
    field.clear();
    field.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T element{};
      auto r = Read(j[i], path + "[" + std::to_string(i) + "]", element);
      if (!r) return r;
      field.push_back(std::move(element));
    }
    return {};
  };
}

// An empty array in place of the object fails the reply; only a missing or null member counts as
// no entries. Unlike List, nothing is cleared first, so a second spelling of the member adds to
// the entries already read.
template <typename T>
Reader Map(std::map<std::string, T>& field) {
  return [&field](const Json& j, const std::string& path) -> Result<void> {
    if (!j.is_object()) return TypeError(j, path, "object");
    for (const auto& [key, value] : j.items()) {
      T element{};
      auto r = Read(value, path + "[" + key + "]", element);
      if (!r) return r;
      // Keys are taken exactly as sent, letter case included, unlike member names. A null value
      // still creates an entry, holding an empty record.
      field[key] = std::move(element);
    }
    return {};
  };
}

[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, LoginResponse& r) {
  return ReadObject(j, path,
                    {{"code", Int(r.Code)},
                     {"msg", Str(r.Msg)},
                     {"data", [&r](const Json& d, const std::string& p) {
                        return ReadObject(
                            d, p,
                            {{"token", Str(r.Data.Token)}, {"user_info", Rec(r.Data.UserInfo)}});
                      }}});
}

// Code stays 0 when the reply has none, and JudgeLoginCheckReply relies on that to tell a missing
// code from a verdict.
[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, CheckLoginResponse& r) {
  return ReadObject(j, path,
                    {{"code", Int(r.Code)},
                     {"msg", Str(r.Msg)},
                     {"data", [&r](const Json& d, const std::string& p) {
                        return ReadObject(d, p, {{"user_info", Rec(r.Data.UserInfo)}});
                      }}});
}

[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, LogoutResponse& r) {
  return ReadObject(j, path, {{"code", Int(r.Code)}, {"msg", Str(r.Msg)}});
}

// The outer msg and data.msg are separate fields. A reply without data.version still decodes, with
// Version empty.
[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, HelloResponse& r) {
  return ReadObject(
      j, path,
      {{"code", Int(r.Code)},
       {"msg", Str(r.Msg)},
       {"data", [&r](const Json& d, const std::string& p) {
          return ReadObject(d, p, {{"msg", Str(r.Data.Msg)}, {"version", Str(r.Data.Version)}});
        }}});
}

[[nodiscard]] Result<void> Read(const Json& j, const std::string& path, OrderListResponse& r) {
  return ReadObject(j, path,
                    {{"code", Int(r.Code)},
                     {"msg", Str(r.Msg)},
                     {"data", [&r](const Json& d, const std::string& p) {
                        return ReadObject(d, p,
                                          {{"list", List(r.Data.List)},
                                           {"down_url", Str(r.Data.DownUrl)},
                                           {"take_address", Map(r.Data.TakeAddress)}});
                      }}});
}

std::string ParseErrorText(const std::exception& e) {
  // Drop the library's "[json.exception.parse_error.101] " tag; the rest says what is wrong.
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return "json: " + std::string(text);
}

// For a body of {"code":200} followed by <html>, kFirstValue yields the object while kWholeBody
// fails. An empty body is a syntax error in both modes.
[[nodiscard]] Result<Json> ParseJson(std::string_view body, JsonExtent extent) {
  try {
    if (extent == JsonExtent::kWholeBody) return Json::parse(body);
    Json value;
    // `true` makes the parser throw on a syntax error, as Json::parse does, so the result of
    // sax_parse needs no check and both modes end in the same catch.
    nlohmann::detail::json_sax_dom_parser<Json> sax(value, true);
    Json::sax_parse(body, &sax, Json::input_format_t::json, /*strict=*/false);
    return value;
  } catch (const std::exception& e) {
    return Fail(ParseErrorText(e));
  }
}

// Parsing finishes before any field is read, so a syntax error is reported even when an ill-typed
// member stands earlier in the body.
template <typename T>
[[nodiscard]] Result<T> Decode(std::string_view body, JsonExtent extent) {
  auto json = ParseJson(body, extent);
  if (!json) return Fail(json.error());
  T record{};
  auto r = Read(*json, "", record);
  if (!r) return Fail(r.error());
  return record;
}

}  // namespace

Result<LoginResponse> DecodeLoginResponse(std::string_view body, JsonExtent extent) {
  return Decode<LoginResponse>(body, extent);
}
Result<CheckLoginResponse> DecodeCheckLoginResponse(std::string_view body, JsonExtent extent) {
  return Decode<CheckLoginResponse>(body, extent);
}
Result<LogoutResponse> DecodeLogoutResponse(std::string_view body, JsonExtent extent) {
  return Decode<LogoutResponse>(body, extent);
}
Result<HelloResponse> DecodeHelloResponse(std::string_view body, JsonExtent extent) {
  return Decode<HelloResponse>(body, extent);
}
Result<OrderListResponse> DecodeOrderListResponse(std::string_view body, JsonExtent extent) {
  return Decode<OrderListResponse>(body, extent);
}

Json ToJSON(const UserInfo& r) { return Json{{"id", r.Id}, {"username", r.Name}}; }

Json ToJSON(const LoginResponse& r) {
  return Json{{"code", r.Code},
              {"msg", r.Msg},
              {"data", Json{{"token", r.Data.Token}, {"user_info", ToJSON(r.Data.UserInfo)}}}};
}

Json ToJSON(const CheckLoginResponse& r) {
  return Json{
      {"code", r.Code}, {"msg", r.Msg}, {"data", Json{{"user_info", ToJSON(r.Data.UserInfo)}}}};
}

Json ToJSON(const LogoutResponse& r) { return Json{{"code", r.Code}, {"msg", r.Msg}}; }

Json ToJSON(const HelloResponse& r) {
  return Json{{"code", r.Code},
              {"msg", r.Msg},
              {"data", Json{{"msg", r.Data.Msg}, {"version", r.Data.Version}}}};
}

// Writes every field, set or not: a member the reply lacked comes out as 0 or "", so the output
// does not show what was missing.
Json ToJSON(const OrderProduct& r) {
  return Json{{"id", r.Id},
              {"itemnum", r.Itemnum},
              {"projectcount", r.ProjectCount},
              {"itemname", r.Itemname},
              {"projectsname", r.ProjectsName},
              {"orderId", r.OrderId},
              {"sorting", r.Sorting},
              {"itemsize", r.Itemsize},
              {"wname", r.Wname},
              {"wphone", r.Wphone},
              {"mphone", r.Mphone},
              {"mname", r.Mname},
              {"bbname", r.Bbname},
              {"sp_shop_name", r.SpShopName},
              {"take_takaddress", r.TakeAddress},
              {"address_sheng", r.Sheng},
              {"address_shi", r.Shi},
              {"address_qu", r.Qu},
              {"address", r.Address},
              {"currentfc", r.Currentfc},
              {"targetdate", r.Targetdate},
              {"referreddate", r.Referreddate},
              {"Urgent", r.Urgent}};
}

Json ToJSON(const TakdAddress& r) {
  return Json{{"address", r.Address},
              {"address_sheng", r.AddressSheng},
              {"address_shi", r.AddressShi},
              {"address_qu", r.AddressQu},
              {"address_phone", r.AddressPhone},
              {"address_name", r.AddressName}};
}

Json ToJSON(const OrderListResponse& r) {
  // Starts as an explicit array, because a default Json is null and an order list without lines
  // would come out as null instead of []. The same holds for the object below.
  Json list = Json::array();
  for (const auto& line : r.Data.List) list.push_back(ToJSON(line));
  Json take = Json::object();
  // The map iterates in key order, so pickup points come out sorted by key, not in the order of
  // the reply.
  for (const auto& [key, point] : r.Data.TakeAddress) take[key] = ToJSON(point);
  return Json{{"code", r.Code},
              {"msg", r.Msg},
              {"data", Json{{"list", std::move(list)},
                            {"down_url", r.Data.DownUrl},
                            {"take_address", std::move(take)}}}};
}

}  // namespace quorvel::factory
