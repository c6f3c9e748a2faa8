// Plain TCP sockets on the loopback interface, for servers that need to see a
// request's bytes exactly as they arrived (the local factory simulator).
//
// A listener and its connections may be shut down from any other thread; that
// wakes a blocked Accept or Read, which then fails. Objects close their socket
// when destroyed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace quorvel::platform {

class TcpConnection {
 public:
  TcpConnection() = default;
  explicit TcpConnection(int fd) : fd_(fd) {}
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  /// Connects to `host` (an IPv4 address) and `port`.
  [[nodiscard]] static Result<TcpConnection> Connect(const std::string& host, int port);
  /// Reads what is there (blocking until something is); 0 means the peer closed.
  [[nodiscard]] Result<std::size_t> Read(char* buffer, std::size_t size);
  /// Writes all of `data` (never raises SIGPIPE).
  [[nodiscard]] Result<void> WriteAll(std::string_view data);
  /// Ends both directions; a Read blocked on another thread returns, and later
  /// ones fail at once. The socket stays open until Close or destruction, so a
  /// thread still using the object never reaches another socket.
  void Shutdown();
  void Close();

 private:
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& other) noexcept;
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  /// Listens on `host` (an IPv4 address such as "127.0.0.1"); port 0 lets the OS choose.
  [[nodiscard]] static Result<TcpListener> Listen(const std::string& host, int port);
  [[nodiscard]] int port() const { return port_; }
  /// Waits for the next connection; fails once Shutdown has been called.
  [[nodiscard]] Result<TcpConnection> Accept();
  /// Wakes a blocked Accept; later calls fail at once. The socket itself stays
  /// open until the object goes away.
  void Shutdown();

 private:
  void Close();

  int fd_ = -1;
  int port_ = 0;
  bool shut_down_ = false;  // Windows only; set once by Shutdown
};

}  // namespace quorvel::platform
