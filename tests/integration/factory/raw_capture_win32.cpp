// Winsock twin of raw_capture_posix.cpp.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

#include "raw_capture.h"

namespace quorvel::testing {

namespace {

// Goes through unsigned because a negative int cast straight to a 64-bit SOCKET would be
// sign-extended, setting the upper 32 bits that the stored int never held.
SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

bool Readable(SOCKET s) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 10'000) > 0;
}

// Reads until the head is complete and as many body bytes as Content-Length says.
std::string ReadRequest(SOCKET s) {
  std::string data;
  char buf[4096];
  for (;;) {
    if (!Readable(s)) return data;
    const int n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t length = 0;
    // Matches this exact spelling, and only before the blank line, so text in the body is not
    // taken for the header. at + 16 skips the name, the colon and the space; strtoul stops at the
    // carriage return.
    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
    }
    if (data.size() >= end + 4 + length) return data;
  }
}

}  // namespace

RawCapture::RawCapture(std::string reply) : reply_(std::move(reply)) {
  WSADATA wsa{};
  // Winsock calls fail until WSAStartup has run; the destructor's WSACleanup pairs with it.
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s, 1) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  listen_fd_ = static_cast<int>(s);
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this] {
    const SOCKET listener = AsSocket(listen_fd_);
    if (!Readable(listener)) return;
    const SOCKET c = ::accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    std::string request = ReadRequest(c);
    (void)::send(c, reply_.data(), static_cast<int>(reply_.size()), 0);
    ::closesocket(c);
    request_ = std::move(request);
  });
}

RawCapture::~RawCapture() {
  // The thread uses the listener, so it is joined before closesocket, and WSACleanup follows the
  // last socket call. If no client ever connects, the join waits until the 10 second poll gives
  // up.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::closesocket(AsSocket(listen_fd_));
  WSACleanup();
}

std::string RawCapture::Request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace quorvel::testing
