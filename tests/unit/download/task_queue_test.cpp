// The queue between the manager and its workers, and its count of unfinished
// tasks: what a shutdown relies on to wake everyone who waits.
#include "download/task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/testing.h"

namespace quorvel::download {
namespace {

Task Named(const std::string& url) {
  Task task;
  task.URL = url;
  return task;
}

// Each round starts a producer on a full queue, a worker on an empty one and a
// waiter on an unfinished count, then closes and releases: all three return.
// Several rounds, since a thread may not be asleep yet when Close comes.
TEST(TaskQueueTest, CloseWakesABlockedPushAndABlockedPop) {
  for (int round = 0; round < 20; ++round) {
    TaskQueue full(1);
    ASSERT_TRUE(full.Push(Named("a")));
    TaskQueue empty(1);
    WaitGroup group;
    group.Add();

    std::atomic<int> started{0};
    std::atomic<bool> pushed{true};
    std::atomic<bool> popped{true};
    std::atomic<bool> waited{false};
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      ++started;
      pushed = full.Push(Named("b"));
    });
    threads.emplace_back([&] {
      ++started;
      popped = empty.Pop().has_value();
    });
    threads.emplace_back([&] {
      ++started;
      group.Wait();
      waited = true;
    });
    ASSERT_TRUE(testing::WaitFor([&] { return started == 3; }));
    full.Close();
    empty.Close();
    group.Release();
    threads.clear();  // joins; a waiter that was not woken hangs the test here

    EXPECT_FALSE(pushed) << round;
    EXPECT_FALSE(popped) << round;
    EXPECT_TRUE(waited) << round;
    EXPECT_FALSE(full.Pop()) << "a closed queue hands out nothing more";
    EXPECT_FALSE(full.PushLater(Named("c")));
  }
}

TEST(TaskQueueTest, TasksPushedLaterTakeTheNextFreeSlotsAheadOfAWaitingProducer) {
  TaskQueue queue(1);
  ASSERT_TRUE(queue.Push(Named("a")));
  ASSERT_TRUE(queue.PushLater(Named("b")));
  ASSERT_TRUE(queue.PushLater(Named("c")));
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(Named("d"))); });

  std::string order;
  for (int i = 0; i < 4; ++i) {
    const auto task = queue.Pop();
    ASSERT_TRUE(task);
    order += task->task.URL;
  }
  EXPECT_EQ(order, "abcd");
}

// A retry backlog pushed for later must not hold back a new task whose producer
// was already waiting: slots go out in arrival order.
TEST(TaskQueueTest, AProducerWaitsOnlyForTasksThatArrivedBeforeIt) {
  TaskQueue queue(1);
  ASSERT_TRUE(queue.Push(Named("a")));
  ASSERT_TRUE(queue.PushLater(Named("b")));
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(Named("c"))); });
  ASSERT_TRUE(testing::WaitFor([&] { return queue.WaitingProducers() == 1; }));
  for (const char* later : {"d", "e", "f"}) ASSERT_TRUE(queue.PushLater(Named(later)));

  std::string order;
  for (int i = 0; i < 6; ++i) {
    const auto task = queue.Pop();
    ASSERT_TRUE(task);
    order += task->task.URL;
  }
  EXPECT_EQ(order, "abcdef");
}

// Retries nobody asked for must neither hold back a task that arrives after
// them nor take the last worker a new task would need.
TEST(TaskQueueTest, RetriesGoBehindEveryOtherTaskAndNeverTakeTheLastFreeWorker) {
  TaskQueue queue(10, 1);
  ASSERT_TRUE(queue.PushRetry(Named("r1")));
  ASSERT_TRUE(queue.PushRetry(Named("r2")));
  ASSERT_TRUE(queue.Push(Named("a")));
  auto first = queue.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->task.URL, "a");
  EXPECT_FALSE(first->retry);
  auto second = queue.Pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->task.URL, "r1");
  EXPECT_TRUE(second->retry);

  // One worker holds a retry: the next worker waits for a new task, not for r2.
  std::optional<QueuedTask> third;
  std::atomic<bool> popped{false};
  std::jthread worker([&] {
    third = queue.Pop();
    popped = true;
  });
  EXPECT_FALSE(testing::WaitFor([&] { return popped.load(); }, std::chrono::milliseconds(200)));
  ASSERT_TRUE(queue.Push(Named("b")));
  worker.join();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->task.URL, "b");

  queue.RetryDone();
  auto fourth = queue.Pop();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->task.URL, "r2");
}

}  // namespace
}  // namespace quorvel::download
