// Signed version files through the real check: version.ini text read as the
// update check reads it, then the signature verified with the build's keys.
#include "update/signature.h"

#include <gtest/gtest.h>

#include "update/internal.h"
#include "update_test_util.h"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using test::SigningKey;
using test::TestKey;
using test::ThrowawayKey;

constexpr std::string_view kBase = "https://update.example.invalid";
const std::string kSha = std::string(64, 'a');

// The values that get signed, with defaults that make an acceptable release. A test names only the
// field it changes, as in {.size = "01234"}.
struct Fields {
  std::string product = std::string(kProductKey);  // what is signed
  std::string version = "1.3.0";
  std::string file_path = "pkg/quorvels-1.3.0.zip";
  std::string size = "1234";
  std::string sha256 = kSha;
};

// Rebuilds the signed text: a fixed first line, then product, version, package name, size and
// SHA-256, each ended by a newline. It must match the checker's text byte for byte, or the
// signatures made here would be refused.
std::string Message(const Fields& f) {
  // Only the last path part is signed: pkg/quorvels-1.3.0.zip gives quorvels-1.3.0.zip. Without a
  // slash rfind returns npos, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = f.file_path.substr(f.file_path.rfind('/') + 1);
  return "quorvel-update-1\n" + f.product + "\n" + f.version + "\n" + name + "\n" + f.size + "\n" +
         f.sha256 + "\n";
}

// The version file a release publishes for `signed_fields`, then `after` (lines
// appended after signing: the later of two equal keys counts).
std::string VersionFile(const Fields& signed_fields, const SigningKey& key,
                        const std::string& after = "", bool with_key = true, bool with_sig = true) {
  // The product is signed but not written to the file, and md5 and sha are written but not signed.
  // That is why a row may change md5 afterwards and still be accepted.
  std::string text = "version = " + signed_fields.version +
                     "\nfile_path = " + signed_fields.file_path + "\nsize = " + signed_fields.size +
                     "\nsha256 = " + signed_fields.sha256 + "\nmd5 = m\nsha = s\n";
  if (with_key) text += "key = " + key.Id() + "\n";
  // The signature is made over signed_fields without the appended lines, so an appended version or
  // size leaves it standing for the old values.
  if (with_sig) text += "sig = " + Base64Encode(test::SignText(Message(signed_fields), key)) + "\n";
  return text + after;
}

// Runs both steps as one call and passes on whichever error comes first, so a row need not know if
// reading or verifying refused it.
Result<void> Check(const std::string& text,
                   const std::vector<TrustedKey>& keys = BuildTrustedKeys()) {
  auto info = internal::ReadVersionIni(text, kBase, "/root/runtime/update/p",
                                       std::string(kProductKey), /*https_only=*/true);
  if (!info) return Fail(info.error());
  return VerifySignature(**info, keys);
}

TEST(UpdateKeys, TheDefaultBuildTrustsOnlyTheTestKey) {
  const std::string pub = test::Base64Encode(TestKey().public_key);
  ASSERT_EQ(BuildTrustedKeys().size(), 1u);
  EXPECT_EQ(BuildTrustedKeys()[0].base64, pub);
  EXPECT_EQ(UpdateKeysText(), TestKey().Id() + " " + pub + "\n");
  // The id is pinned as plain text, so a changed test key or a changed way of deriving ids fails
  // here.
  EXPECT_EQ(TestKey().Id(), "7cd181a75704f568");
  EXPECT_FALSE(MakeTrustedKey("AAAA").has_value()) << "3 bytes";
  EXPECT_FALSE(MakeTrustedKey(pub.substr(1)).has_value()) << "not Base64";
}

TEST(VerifySignature, AcceptsOnlyWhatATrustedKeySignedForThisProduct) {
  const std::string refused = "更新被拒绝:";
  const SigningKey other = ThrowawayKey();
  Fields kavupdate;
  kavupdate.product = std::string(kUpdaterProductKey);
  // The signature of the default fields. Its first 84 characters are 21 whole Base64 groups, or 63
  // bytes, so the shortened row is still valid Base64 and fails on length.
  const std::string good_sig = Base64Encode(test::SignText(Message({}), TestKey()));
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: accepted
  };
  // Appended lines win over the signed ones. The odd sizes and digests passed through Fields are
  // signed as they stand, so those rows are refused for the form of the value and not for a broken
  // signature.
  const Case cases[] = {
      {"signed with the test key", VersionFile({}, TestKey()), ""},
      {"unsigned fields changed (still checked at download)",
       VersionFile({}, TestKey(), "md5 = other\ncontent = x\n"), ""},
      {"unsigned", "version = 1.3.0\nfile_path = pkg/q.zip\nsize = 1\nsha256 = " + kSha + "\n",
       refused + "版本文件没有签名(sig、key)"},
      {"sig missing", VersionFile({}, TestKey(), "", true, false),
       refused + "版本文件没有签名(sig)"},
      {"key missing", VersionFile({}, TestKey(), "", false, true),
       refused + "版本文件没有签名密钥标识(key)"},
      {"unknown key", VersionFile({}, other),
       refused + "版本文件的签名密钥不受信任(key=" + other.Id() + ")"},
      {"another key's signature under the test key's id",
       VersionFile({}, other, "key = " + TestKey().Id() + "\n"),
       refused + "版本文件签名无效,内容可能被篡改"},
      {"signature not Base64", VersionFile({}, TestKey(), "sig = ***\n"),
       refused + "版本文件签名无效(sig格式错误)"},
      {"signature cut short", VersionFile({}, TestKey(), "sig = " + good_sig.substr(0, 84) + "\n"),
       refused + "版本文件签名无效(sig格式错误)"},
      {"version changed", VersionFile({}, TestKey(), "version = 9.9.9\n"),
       refused + "版本文件签名无效,内容可能被篡改"},
      {"package changed", VersionFile({}, TestKey(), "file_path = pkg/evil.zip\n"),
       refused + "版本文件签名无效,内容可能被篡改"},
      {"size changed", VersionFile({}, TestKey(), "size = 1235\n"),
       refused + "版本文件签名无效,内容可能被篡改"},
      {"sha256 changed", VersionFile({}, TestKey(), "sha256 = " + std::string(64, 'b') + "\n"),
       refused + "版本文件签名无效,内容可能被篡改"},
      {"signed for the external updater", VersionFile(kavupdate, TestKey()),
       refused + "版本文件是为其他产品(" + std::string(kUpdaterProductKey) + ")签名的,不是" +
           std::string(kProductKey)},
      {"size missing",
       "version = 1.3.0\nfile_path = p.zip\nsha256 = " + kSha + "\nkey = " + TestKey().Id() +
           "\nsig = " + good_sig + "\n",
       refused + "版本文件缺少有效的升级包大小(size)或SHA-256(sha256)"},
      {"size with a leading zero", VersionFile({.size = "01234"}, TestKey()),
       refused + "版本文件缺少有效的升级包大小(size)或SHA-256(sha256)"},
      {"sha256 in capitals", VersionFile({.sha256 = std::string(64, 'A')}, TestKey()),
       refused + "版本文件缺少有效的升级包大小(size)或SHA-256(sha256)"},
      {"package over plain http",
       VersionFile({.file_path = "http://cdn.example/quorvels-1.3.0.zip"}, TestKey()),
       refused + "升级包地址不是https: http://cdn.example/quorvels-1.3.0.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Check(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

TEST(VerifySignature, TheBackupKeyIsTrustedBesideThePrimary) {
  const SigningKey backup = ThrowawayKey();
  auto primary = MakeTrustedKey(test::Base64Encode(TestKey().public_key));
  auto second = MakeTrustedKey(test::Base64Encode(backup.public_key));
  // Both results are dereferenced next, so the test has to stop here if either key was not
  // accepted.
  ASSERT_TRUE(primary && second);
  const std::vector<TrustedKey> both = {*primary, *second};
  EXPECT_TRUE(Check(VersionFile({}, backup), both).has_value());
  EXPECT_TRUE(Check(VersionFile({}, TestKey()), both).has_value());
  // The same signer fails against the build's own keys, so the acceptance above came from the list
  // passed in.
  EXPECT_FALSE(Check(VersionFile({}, backup)).has_value()) << "not a key of this build";
}

}  // namespace
}  // namespace quorvel::update
