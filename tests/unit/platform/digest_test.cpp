/*
 * Checks the MD5, SHA-1 and SHA-256 hashers against known digests, feeding each input whole and
 * again in small pieces, and checks that a finished hasher takes no more calls.
 */
#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

struct Vector {
  HashKind kind;
  std::string input;
  const char* hex;
};

// The piece size must be above zero or the loop would never advance. Empty data skips the loop, so
// Finish is then the first call.
std::string Digest(HashKind kind, std::string_view data, std::size_t piece) {
  auto hasher = Hasher::Create(kind);
  EXPECT_TRUE(hasher);
  for (std::size_t at = 0; at < data.size(); at += piece) {
    EXPECT_TRUE(hasher->Update(data.substr(at, piece)));
  }
  auto raw = hasher->Finish();
  EXPECT_TRUE(raw);
  return HexLower(*raw);
}

TEST(HasherTest, MatchesPublishedVectorsWhetherFedWholeOrInPieces) {
  const std::string million(1000000, 'a');
  const Vector vectors[] = {
      {HashKind::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashKind::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {HashKind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {HashKind::kSha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {HashKind::kSha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {HashKind::kSha256, "abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& v : vectors) {
    // Adding one keeps the piece size above zero for the empty input.
    EXPECT_EQ(Digest(v.kind, v.input, v.input.size() + 1), v.hex) << v.input.substr(0, 8);
    // Seven does not divide the 64-byte block of these hashes, so pieces of the long input
    // straddle block borders.
    EXPECT_EQ(Digest(v.kind, v.input, 7), v.hex) << v.input.substr(0, 8);
  }
}

TEST(HasherTest, RefusesDataAfterFinish) {
  auto hasher = Hasher::Create(HashKind::kMd5);
  ASSERT_TRUE(hasher);
  ASSERT_TRUE(hasher->Finish());
  EXPECT_FALSE(hasher->Update("late"));
  EXPECT_FALSE(hasher->Finish());
}

}  // namespace
}  // namespace quorvel::platform
