// The reserve shared by the running attempts, against a volume whose free space
// the test sets.
#include "download/disk_claims.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quorvel::download {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

class DiskClaimsTest : public ::testing::Test {
 protected:
  std::atomic<std::uint64_t> free_{110 * kMiB};
  DiskClaims claims_{100 * kMiB, [this](const std::filesystem::path&) {
                       return std::optional<std::uint64_t>(free_.load());
                     }};
};

// Each attempt alone fits in the 10 MiB above the reserve; together they do not.
TEST_F(DiskClaimsTest, AttemptsTogetherNeverEatIntoTheReserve) {
  auto first = claims_.Take("dl/a", 6 * kMiB);
  ASSERT_TRUE(first);
  auto second = claims_.Take("dl/b", 6 * kMiB);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "磁盘空间不足: 需要 112.0 MB, 可用 110.0 MB");

  // Written bytes leave the claim and show in the volume's free space instead.
  first->Used(4 * kMiB);
  free_ -= 4 * kMiB;
  EXPECT_FALSE(claims_.Take("dl/b", 6 * kMiB));
  EXPECT_TRUE(claims_.Take("dl/b", 4 * kMiB));  // released again at once

  *first = DiskClaims::Claim();  // the attempt ended
  EXPECT_EQ(claims_.outstanding(), 0U);
  EXPECT_TRUE(claims_.Take("dl/b", 6 * kMiB));
}

TEST_F(DiskClaimsTest, ABodyLongerThanAnnouncedGrowsItsClaimWhileThereIsRoom) {
  auto body = claims_.Take("dl/a", 0);  // no length announced
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->Grow(8 * kMiB));
  EXPECT_FALSE(body->Grow(4 * kMiB));
  EXPECT_EQ(body->remaining(), 8 * kMiB) << "a refused step changes nothing";
  EXPECT_EQ(claims_.outstanding(), 8 * kMiB);
}

TEST_F(DiskClaimsTest, AnUnknownFreeSpaceRefusesNothing) {
  DiskClaims unknown(100 * kMiB,
                     [](const std::filesystem::path&) { return std::optional<std::uint64_t>(); });
  EXPECT_TRUE(unknown.Take("dl/a", 1ULL << 60));
}

}  // namespace
}  // namespace quorvel::download
