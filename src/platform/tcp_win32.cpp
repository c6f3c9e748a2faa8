// Winsock twin of tcp_posix.cpp. Socket handles are kept in the int the header
// declares: Windows guarantees that kernel handles fit in 32 bits.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/system_error.h"
#include "platform/tcp.h"

namespace quorvel::platform {
namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

Error SocketError(std::string_view op) { return SystemError(WSAGetLastError(), op); }

// Winsock must be started once per process before the first socket call.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

/// The IPv4 address `host`:`port` and a new stream socket for it (not inherited
/// by child processes); the caller owns the socket.
[[nodiscard]] Result<SOCKET> OpenStreamSocket(const std::string& host, int port,
                                              sockaddr_in& addr) {
  if (!StartWinsock()) return Fail("WSAStartup failed");
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("not an IPv4 address: " + host);
  }
  const SOCKET s =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(SocketError("socket"));
  return s;
}

}  // namespace

Result<TcpConnection> TcpConnection::Connect(const std::string& host, int port) {
  sockaddr_in addr;
  const auto opened = OpenStreamSocket(host, port, addr);
  if (!opened) return Fail(opened.error());
  const SOCKET s = *opened;
  TcpConnection connection(static_cast<int>(s));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SocketError("connect " + host + ":" + std::to_string(port)));
  }
  return connection;
}

Result<std::size_t> TcpConnection::Read(char* buffer, std::size_t size) {
  const int n =
      ::recv(AsSocket(std::atomic_ref<int>(fd_).load()), buffer, static_cast<int>(size), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return Fail(SocketError("recv"));
}

Result<void> TcpConnection::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(AsSocket(std::atomic_ref<int>(fd_).load()), data.data(),
                         static_cast<int>(data.size()), 0);
    if (n == SOCKET_ERROR) return Fail(SocketError("send"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// shutdown() makes every later recv fail at once, but does not wake one already
// blocked on another thread; cancelling the socket's pending I/O does. Closing
// the socket would wake it too, but a reader about to call recv could then reach
// a new socket that took over the handle number: the socket stays open until
// Close, which its owner calls once no thread uses it.
void TcpConnection::Shutdown() {
  const int fd = std::atomic_ref<int>(fd_).load();
  if (fd < 0) return;
  ::shutdown(AsSocket(fd), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(AsSocket(fd)), nullptr);  // NOLINT: a socket is a handle
}

void TcpConnection::Close() {
  const int fd = std::atomic_ref<int>(fd_).exchange(-1);
  if (fd >= 0) ::closesocket(AsSocket(fd));
}

Result<TcpListener> TcpListener::Listen(const std::string& host, int port) {
  sockaddr_in addr;
  const auto opened = OpenStreamSocket(host, port, addr);
  if (!opened) return Fail(opened.error());
  const SOCKET s = *opened;
  TcpListener listener;
  listener.fd_ = static_cast<int>(s);
  // Exclusive use, so a second server can never share the port by accident.
  const BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(SocketError("bind " + host + ":" + std::to_string(port)));
  }
  if (::listen(s, SOMAXCONN) != 0) return Fail(SocketError("listen"));
  int len = sizeof addr;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(SocketError("getsockname"));
  }
  listener.port_ = ntohs(addr.sin_port);
  return listener;
}

Result<TcpConnection> TcpListener::Accept() {
  std::atomic_ref<bool> shut_down(shut_down_);
  while (true) {
    if (fd_ < 0 || shut_down.load()) return Fail("accept: the listener is shut down");
    const SOCKET s = ::accept(AsSocket(fd_), nullptr, nullptr);
    if (s != INVALID_SOCKET && shut_down.load()) {
      ::closesocket(s);  // the connection Shutdown made to wake us
      return Fail("accept: the listener is shut down");
    }
    if (s != INVALID_SOCKET) {
      const BOOL yes = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
      return TcpConnection(static_cast<int>(s));
    }
    if (shut_down.load()) return Fail("accept: the listener is shut down");
    if (WSAGetLastError() != WSAECONNRESET) return Fail(SocketError("accept"));
  }
}

// Windows does not wake a blocked accept on shutdown(). Closing the socket would,
// but a thread about to call accept could then reach a new socket that took over
// the handle number; one connection to ourselves wakes it instead, whether it is
// already waiting or about to. The socket closes with the object.
void TcpListener::Shutdown() {
  if (fd_ < 0 || std::atomic_ref<bool>(shut_down_).exchange(true)) return;
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(AsSocket(fd_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  if (addr.sin_addr.s_addr == htonl(INADDR_ANY)) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET wake =
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (wake == INVALID_SOCKET) return;
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::closesocket(wake);
}

void TcpListener::Close() {
  if (fd_ >= 0) ::closesocket(AsSocket(std::exchange(fd_, -1)));
}

}  // namespace quorvel::platform
