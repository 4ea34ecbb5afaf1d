// A TCP socket for talking to peers on 127.0.0.1, shared by the fixtures that
// reach their peers over plain sockets.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace pexamo::test {

// The address 127.0.0.1:port.
sockaddr_in loopbackAddress(std::uint16_t port);

// ASCII letters of `text` in lower case (header names).
std::string asciiLowercase(std::string text);

// Owns a TCP socket, closed on every path. Throws std::system_error when no
// socket can be made.
class LoopbackSocket final {
 public:
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace pexamo::test
