/*
 * Serves one HTTP exchange on a loopback port and keeps the raw bytes the client sent. The
 * constructor binds and listens before it starts the thread, so port_ is known at once and an
 * early connection waits in the backlog. The thread accepts one client, reads its request, sends
 * reply_ as it is and then stores request_. Request() and the destructor join the thread first, so
 * request_ is read and the listener closed only after it has ended.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "raw_capture.h"

namespace quorvel::testing {

namespace {

// Reads until the head is complete and as many body bytes as Content-Length says.
std::string ReadRequest(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return data;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
    const auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t length = 0;
    if (const auto at = data.find("Content-Length: "); at != std::string::npos && at < end) {
      length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
    }
    // The blank line adds 4 bytes: with end = 100 and length = 20 the request is whole at 124
    // bytes. Without the header, length stays 0 and the head alone is enough.
    if (data.size() >= end + 4 + length) return data;
  }
}

}  // namespace

RawCapture::RawCapture(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::jthread([this] {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request = ReadRequest(fd);
    (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(fd);
    request_ = std::move(request);
  });
}

RawCapture::~RawCapture() {
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string RawCapture::Request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace quorvel::testing
