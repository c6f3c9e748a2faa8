// The factory system's reply records and how they are read from JSON.
//
// Decoding follows one rule set for every reply: members the record does not
// have are ignored; a missing or null member leaves its field empty; member names
// match without regard to letter case (when several match, the last one wins);
// and a member whose JSON type does not fit its field (text for an integer, a
// fraction, an array for an object, ...) fails the whole reply.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace quorvel::factory {

struct UserInfo {
  std::int64_t Id = 0;  // "id"
  std::string Name;     // "username"
};

struct LoginData {
  std::string Token;           // "token"
  factory::UserInfo UserInfo;  // "user_info"
};

struct LoginResponse {
  std::int64_t Code = 0;  // "code"; 200: the login succeeded
  std::string Msg;        // "msg"
  LoginData Data;         // "data"
};

struct CheckLoginData {
  factory::UserInfo UserInfo;  // "user_info"
};

struct CheckLoginResponse {
  std::int64_t Code = 0;  // 200: the token is valid
  std::string Msg;
  CheckLoginData Data;
};

struct LogoutResponse {
  std::int64_t Code = 0;
  std::string Msg;
};

struct HelloData {
  std::string Msg;      // "msg": kHelloAnswer from a factory system of our interface version
  std::string Version;  // "version"
};

struct HelloResponse {
  std::int64_t Code = 0;
  std::string Msg;
  HelloData Data;
};

/// One order line: one product package to download.
struct OrderProduct {
  std::int64_t Id = 0;            // "id": delivery ID, reported back as fdid
  std::int64_t Itemnum = 0;       // "itemnum"
  std::int64_t ProjectCount = 0;  // "projectcount"
  std::string Itemname;           // "itemname"
  std::string ProjectsName;       // "projectsname"
  std::string OrderId;            // "orderId"
  std::int64_t Sorting = 0;       // "sorting"
  std::string Itemsize;           // "itemsize"
  std::string Wname;              // "wname"
  std::string Wphone;             // "wphone"
  std::string Mphone;             // "mphone"
  std::string Mname;              // "mname"
  std::string Bbname;             // "bbname"
  std::string SpShopName;         // "sp_shop_name"
  std::string TakeAddress;        // "take_takaddress": key into OrderListData::TakeAddress
  std::string Sheng;              // "address_sheng"
  std::string Shi;                // "address_shi"
  std::string Qu;                 // "address_qu"
  std::string Address;            // "address"
  std::int64_t Currentfc = 0;     // "currentfc"
  std::string Targetdate;         // "targetdate"
  std::string Referreddate;       // "referreddate"
  std::int64_t Urgent = 0;        // "Urgent": 1 means urgent

  bool operator==(const OrderProduct&) const = default;
};

/// One pickup point.
struct TakdAddress {
  std::string Address;       // "address"
  std::string AddressSheng;  // "address_sheng"
  std::string AddressShi;    // "address_shi"
  std::string AddressQu;     // "address_qu"
  std::string AddressPhone;  // "address_phone"
  std::string AddressName;   // "address_name"

  bool operator==(const TakdAddress&) const = default;
};

struct OrderListData {
  std::vector<OrderProduct> List;                  // "list"
  std::string DownUrl;                             // "down_url"
  std::map<std::string, TakdAddress> TakeAddress;  // "take_address"
};

struct OrderListResponse {
  std::int64_t Code = 0;  // 200: the list is valid
  std::string Msg;
  OrderListData Data;
};

/// How much of a body is read: all of it (anything after the first value is a
/// syntax error), or only its first JSON value (the rest is never looked at).
enum class JsonExtent { kWholeBody, kFirstValue };

[[nodiscard]] Result<LoginResponse> DecodeLoginResponse(std::string_view body, JsonExtent extent);
[[nodiscard]] Result<CheckLoginResponse> DecodeCheckLoginResponse(std::string_view body,
                                                                  JsonExtent extent);
[[nodiscard]] Result<LogoutResponse> DecodeLogoutResponse(std::string_view body, JsonExtent extent);
[[nodiscard]] Result<HelloResponse> DecodeHelloResponse(std::string_view body, JsonExtent extent);
[[nodiscard]] Result<OrderListResponse> DecodeOrderListResponse(std::string_view body,
                                                                JsonExtent extent);

/// The records as JSON objects with the factory system's member names, in the
/// records' field order (for logs, and for passing a reply on to the browser).
nlohmann::ordered_json ToJSON(const UserInfo& r);
nlohmann::ordered_json ToJSON(const LoginResponse& r);
nlohmann::ordered_json ToJSON(const CheckLoginResponse& r);
nlohmann::ordered_json ToJSON(const LogoutResponse& r);
nlohmann::ordered_json ToJSON(const HelloResponse& r);
nlohmann::ordered_json ToJSON(const OrderProduct& r);
nlohmann::ordered_json ToJSON(const TakdAddress& r);
nlohmann::ordered_json ToJSON(const OrderListResponse& r);

}  // namespace quorvel::factory
