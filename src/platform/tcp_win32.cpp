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
[[nodiscard]] Result<SOCKET> OpenStreamSocket(const std::string& host, int port, sockaddr_in& addr) {
  if (!StartWinsock()) return Fail("WSAStartup failed");
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail("not an IPv4 address: " + host);
  }
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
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
  const int n = ::recv(AsSocket(std::atomic_ref<int>(fd_).load()), buffer, static_cast<int>(size), 0);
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

// Windows does not wake a recv blocked on another thread on shutdown(); closing
// the socket does (that recv then fails). The socket is gone afterwards.
void TcpConnection::Shutdown() {
  const int fd = std::atomic_ref<int>(fd_).exchange(-1);
  if (fd < 0) return;
  ::shutdown(AsSocket(fd), SD_BOTH);
  ::closesocket(AsSocket(fd));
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
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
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
  while (true) {
    const int fd = fd_;
    if (fd < 0) return Fail("accept: the listener is shut down");
    const SOCKET s = ::accept(AsSocket(fd), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      const BOOL yes = TRUE;
      ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
      return TcpConnection(static_cast<int>(s));
    }
    if (WSAGetLastError() != WSAECONNRESET) return Fail(SocketError("accept"));
  }
}

// Windows does not wake a blocked accept on shutdown(); closing the socket does.
void TcpListener::Shutdown() { Close(); }

void TcpListener::Close() {
  if (fd_ >= 0) ::closesocket(AsSocket(std::exchange(fd_, -1)));
}

}  // namespace quorvel::platform
