// The single-instance guard, the same on both platforms: another process holding
// the lock keeps it from us until it ends, however it ends, and the lock file
// stays for the next start.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/utf8_path.h"
#include "testing/child_process.h"
#include "testing/testing.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLockTest, AnotherProcessHoldsItUntilItIsKilled) {
  testing::Sandbox box;
  const fs::path lock_file = box / PathFromUtf8("运行 中.lock");
  const fs::path ready = box / "ready";
  testing::ChildProcess holder({QUORVEL_LOCK_HOLDER, Utf8FromPath(lock_file), Utf8FromPath(ready)},
                               {.cwd = {}, .env = {}, .output_dir = box.path()});
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(ready); }, std::chrono::seconds(30)))
      << holder.Stderr();

  auto refused = InstanceLock::Acquire(lock_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, InstanceLock::Failure::kHeldElsewhere)
      << refused.error().error.message;

  // Killed, not shut down: the system drops the lock with the process.
  holder.Kill();
  ASSERT_TRUE(holder.Wait().has_value());
  auto taken = InstanceLock::Acquire(lock_file);
  ASSERT_TRUE(taken) << taken.error().error.message;
  taken->Release();
  EXPECT_TRUE(fs::exists(lock_file));
  EXPECT_TRUE(InstanceLock::Acquire(lock_file));
}

TEST(InstanceLockTest, ASecondHolderInAnotherProcessIsRefused) {
  testing::Sandbox box;
  auto held = InstanceLock::Acquire(box / "app.lock");
  ASSERT_TRUE(held) << held.error().error.message;
  testing::ChildProcess second(
      {QUORVEL_LOCK_HOLDER, Utf8FromPath(box / "app.lock"), Utf8FromPath(box / "ready")},
      {.cwd = {}, .env = {}, .output_dir = box.path()});
  EXPECT_EQ(second.Wait(std::chrono::seconds(30)), 3);  // kHeldElsewhere
  EXPECT_FALSE(fs::exists(box / "ready"));
}

TEST(InstanceLockTest, ALockFileThatCannotBeOpenedIsASystemFailure) {
  testing::Sandbox box;
  fs::create_directories(box / "app.lock");
  auto lock = InstanceLock::Acquire(box / "app.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, InstanceLock::Failure::kSystem);
  EXPECT_FALSE(lock.error().error.message.empty());
}

}  // namespace
}  // namespace quorvel::platform
