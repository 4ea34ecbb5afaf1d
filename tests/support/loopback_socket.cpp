/*
 * Gives the fixtures an IPv4 loopback address with its fields in network byte order, lower-casing
 * that ignores the locale, and a close-on-exec TCP socket. The socket's constructor throws on
 * failure, so the destructor has a real descriptor to close.
 */
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace pexamo::test {

sockaddr_in loopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

std::string asciiLowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

LoopbackSocket::LoopbackSocket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
}

LoopbackSocket::~LoopbackSocket() {
  ::close(fd_);
}

}  // namespace pexamo::test
