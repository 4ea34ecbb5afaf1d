/*
 * Polls conditions with a growing pause, and probes loopback ports with short-lived sockets.
 */
#include "tests/support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "tests/support/loopback_socket.h"

namespace pexamo::test {

bool waitUntil(const std::function<bool()>& done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The pause doubles from 200 µs to 12.8 ms and then stays at 20 ms, so quick conditions are
  // noticed early and slow ones cost little CPU.
  auto pause = std::chrono::microseconds(200);
  while (true) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    // One last check covers a condition that came true after the previous call. With a zero
    // timeout, `done` can therefore run twice.
    if (now >= deadline) return done();
    // The sleep is cut to the time left, so a long pause does not overshoot the deadline by
    // design.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

std::uint16_t pickFreePort() {
  const LoopbackSocket socket;
  sockaddr_in address = loopbackAddress(0);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  }
  // Binding port 0 lets the kernel choose; getsockname then overwrites `address` with the chosen
  // port, in network byte order.
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return ntohs(address.sin_port);
}

bool acceptsConnections(std::uint16_t port) {
  const LoopbackSocket socket;
  const sockaddr_in address = loopbackAddress(port);
  // An interrupted connect is reported as "not yet"; callers poll anyway.
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace pexamo::test
