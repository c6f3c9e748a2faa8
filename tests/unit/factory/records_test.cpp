// Decoding rules shared by every factory reply, on bodies small enough to read.
#include "factory/records.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::factory {
namespace {

TEST(FactoryRecordsTest, WrongJsonTypesFailTheWholeReply) {
  // Each body is well-formed JSON, so the failure comes from a type and not from the syntax.
  // 9223372036854775808 is one more than the largest signed 64-bit integer.
  for (const char* body : {
           R"({"code":200.5})",  // fraction for an integer
           R"({"code":1e2})",    // exponent form is not an integer
           R"({"code":"200"})",  // text for an integer
           R"({"code":true})",
           R"({"code":9223372036854775808})",  // beyond 64 bits
           R"({"msg":5})",                     // number for a text
           R"({"data":[]})",                   // array for a record
           R"({"data":{"user_info":"x"}})",
           R"([{"code":200}])",  // the reply itself is not an object
           R"("text")",
       }) {
    SCOPED_TRACE(body);
    auto r = DecodeLoginResponse(body, JsonExtent::kWholeBody);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("json: ")) << r.error().message;
  }
  // One bad value deep inside a list or map fails the reply as a whole; the entry is not skipped
  // or left at its default.
  for (const char* body :
       {R"({"data":{"list":[1]}})", R"({"data":{"list":{}}})",
        R"({"data":{"take_address":{"k":[]}}})", R"({"data":{"list":[{"id":"12"}]}})"}) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(DecodeOrderListResponse(body, JsonExtent::kWholeBody).has_value());
  }
}

TEST(FactoryRecordsTest, MissingNullAndUnknownMembersLeaveFieldsEmpty) {
  for (const char* body : {"{}", R"({"code":null,"msg":null,"data":null})",
                           R"({"data":{"token":null,"user_info":null}})",
                           R"({"other":[1,{"a":2}],"data":{"more":"x"}})"}) {
    SCOPED_TRACE(body);
    auto r = DecodeLoginResponse(body, JsonExtent::kWholeBody);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->Code, 0);
    EXPECT_EQ(r->Msg, "");
    EXPECT_EQ(r->Data.Token, "");
    EXPECT_EQ(r->Data.UserInfo.Id, 0);
  }
  // A null entry keeps its place in the list as a default record, so the two elements give size 2
  // and positions stay the same.
  auto list = DecodeOrderListResponse(R"({"data":{"list":[null,{"id":-3}],"take_address":null}})",
                                      JsonExtent::kWholeBody);
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->Data.List.size(), 2U);
  EXPECT_EQ(list->Data.List[0], OrderProduct{});
  EXPECT_EQ(list->Data.List[1].Id, -3);
  EXPECT_TRUE(list->Data.TakeAddress.empty());
}

// `CoDe` sets 7 and the later `code` overwrites it with 8. The JSON name `UserName` ends up in the
// field `Name`.
TEST(FactoryRecordsTest, MemberNamesMatchInAnyCaseAndTheLastMatchWins) {
  auto r = DecodeCheckLoginResponse(
      R"({"CoDe":7,"code":8,"MSG":"m","DATA":{"User_Info":{"ID":3,"UserName":"张"}}})",
      JsonExtent::kWholeBody);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->Code, 8);
  EXPECT_EQ(r->Msg, "m");
  EXPECT_EQ(r->Data.UserInfo.Id, 3);
  EXPECT_EQ(r->Data.UserInfo.Name, "张");
}

// The leading space is skipped in first-value mode and the text after the closing brace does not
// matter; whole-body mode rejects the same text.
TEST(FactoryRecordsTest, FirstValueReadingIgnoresWhatFollows) {
  const std::string body = R"( {"code":200,"msg":"ok"} <html>trailing</html>)";
  auto first = DecodeLogoutResponse(body, JsonExtent::kFirstValue);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->Code, 200);
  EXPECT_FALSE(DecodeLogoutResponse(body, JsonExtent::kWholeBody).has_value());
  // Leniency about what follows does not extend to the value itself: an empty body and one cut off
  // after the colon fail in both modes.
  for (const auto extent : {JsonExtent::kFirstValue, JsonExtent::kWholeBody}) {
    EXPECT_FALSE(DecodeLogoutResponse("", extent).has_value());
    EXPECT_FALSE(DecodeLogoutResponse(R"({"code":)", extent).has_value());
  }
}

// Every member name written for the logs and the browser is the one read back.
TEST(FactoryRecordsTest, ToJSONWritesTheMemberNamesTheDecoderReads) {
  OrderListResponse r;
  r.Code = 200;
  r.Msg = "ok";
  r.Data.DownUrl = "http://d";
  // The values follow the declaration order of `OrderProduct`, so adding or moving a field means
  // redoing this row. The text fields get a letter each, which makes two swapped names show up as
  // a difference.
  r.Data.List.push_back({1,   2,   3,   "a", "b", "c", 4,   "d", "e", "f", "g", "h",
                         "i", "j", "k", "l", "m", "n", "o", 5,   "p", "q", 1});
  r.Data.TakeAddress["k"] = {"1", "2", "3", "4", "5", "6"};
  auto back = DecodeOrderListResponse(ToJSON(r).dump(), JsonExtent::kWholeBody);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->Code, r.Code);
  EXPECT_EQ(back->Msg, r.Msg);
  EXPECT_EQ(back->Data.DownUrl, r.Data.DownUrl);
  EXPECT_EQ(back->Data.List, r.Data.List);
  EXPECT_EQ(back->Data.TakeAddress, r.Data.TakeAddress);

  CheckLoginResponse check;
  check.Code = 401;
  check.Msg = "过期";
  // The exact text also pins the member order, and shows that unset fields are written as 0 and ""
  // instead of being left out.
  EXPECT_EQ(ToJSON(check).dump(),
            R"({"code":401,"msg":"过期","data":{"user_info":{"id":0,"username":""}}})");
}

}  // namespace
}  // namespace quorvel::factory
