/*
 * Blocking IPv4 sockets on POSIX calls. Connect and Listen put a new descriptor into its owning
 * object at once, so every later failure return closes it through the destructor. Accept wraps
 * each descriptor it gets in a TcpConnection, whose Read and WriteAll retry calls that a signal
 * interrupted. Shutdown leaves fd_ in place, while Close swaps it for -1, so a repeated Close does
 * nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/system_error.h"
#include "platform/tcp.h"

namespace quorvel::platform {

Result<TcpConnection> TcpConnection::Connect(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("not an IPv4 address: " + host);
  }
  TcpConnection connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.fd_ < 0) return Fail(LastSystemError("socket"));
  if (::connect(connection.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(LastSystemError("connect " + host + ":" + std::to_string(port)));
  }
  return connection;
}

Result<std::size_t> TcpConnection::Read(char* buffer, std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(LastSystemError("recv"));
  }
}

Result<void> TcpConnection::WriteAll(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE, which by default ends
    // the process; with it send fails with EPIPE.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSystemError("send"));
    }
    // send may take only part: with 1000 bytes offered and 600 accepted, the next round offers the
    // remaining 400.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void TcpConnection::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<TcpListener> TcpListener::Listen(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("not an IPv4 address: " + host);
  }
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener.fd_ < 0) return Fail(LastSystemError("socket"));
  // Must precede bind: lets a restarted server take its port again while old connections linger in
  // TIME_WAIT.
  const int yes = 1;
  ::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(listener.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(LastSystemError("bind " + host + ":" + std::to_string(port)));
  }
  if (::listen(listener.fd_, SOMAXCONN) != 0) return Fail(LastSystemError("listen"));
  // For port 0 the kernel picks the number, so the bound address is read back over addr.
  socklen_t len = sizeof addr;
  if (::getsockname(listener.fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(LastSystemError("getsockname"));
  }
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

Result<TcpConnection> TcpListener::Accept() {
  while (true) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      return TcpConnection(fd);
    }
    // ECONNABORTED means one client left before it was accepted; the listener still works, so wait
    // for the next.
    if (errno != EINTR && errno != ECONNABORTED) return Fail(LastSystemError("accept"));
  }
}

void TcpListener::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void TcpListener::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace quorvel::platform
