// Loopback sockets: a Shutdown from another thread wakes a blocked Accept or
// Read, and the object stays safe to use until its owner closes it.
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "testing/testing.h"

namespace quorvel::platform {
namespace {

TEST(TcpTest, ShutdownWakesABlockedReadAndTheNextReadsFailAtOnce) {
  // Port 0 lets the system pick a free port, which port() then reports. The client can connect
  // before Accept is called because the listening socket queues it.
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message;
  auto client = TcpConnection::Connect("127.0.0.1", listener->port());
  ASSERT_TRUE(client) << client.error().message;
  auto served = listener->Accept();
  ASSERT_TRUE(served) << served.error().message;

  std::atomic<bool> reading{false};
  std::atomic<bool> woken{false};
  std::optional<Result<std::size_t>> first;
  std::jthread reader([&] {
    char buffer[16];
    // Set just before the call, so Shutdown may arrive before Read has blocked; Read must return
    // in either order.
    reading = true;
    first = served->Read(buffer, sizeof buffer);
    woken = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return reading.load(); }));
  served->Shutdown();
  ASSERT_TRUE(testing::WaitFor([&] { return woken.load(); }));
  reader.join();
  // Both an error and zero bytes, the end of the stream, count as woken. The result is looked at
  // only after the join, so the threads never touch it together.
  EXPECT_TRUE(!first->has_value() || **first == 0);

  char buffer[16];
  auto again = served->Read(buffer, sizeof buffer);
  EXPECT_TRUE(!again.has_value() || *again == 0);
  // The peer sees the end of the stream.
  auto peer = client->Read(buffer, sizeof buffer);
  EXPECT_TRUE(!peer.has_value() || *peer == 0);
  // Closed only once the reader has been joined, so no thread is still using the socket.
  served->Close();
}

TEST(TcpTest, ShutdownWakesABlockedAcceptAndLaterAcceptsFail) {
  auto listener = TcpListener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message;
  std::atomic<bool> accepting{false};
  std::atomic<bool> woken{false};
  // Starts as true, so the false expected below can only come from an Accept that returned without
  // a connection.
  bool accepted = true;
  std::jthread acceptor([&] {
    accepting = true;
    accepted = listener->Accept().has_value();
    woken = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return accepting.load(); }));
  listener->Shutdown();
  ASSERT_TRUE(testing::WaitFor([&] { return woken.load(); }));
  acceptor.join();
  EXPECT_FALSE(accepted);
  // The shutdown lasts: an Accept that starts after it fails too, rather than waiting for a
  // client.
  EXPECT_FALSE(listener->Accept().has_value());
}

}  // namespace
}  // namespace quorvel::platform
