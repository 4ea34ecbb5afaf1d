/*
 * Runs one thread that sleeps in poll() on two descriptors: a netlink socket for routing events
 * and an eventfd for stopping. start() binds the socket before it creates the thread, so early
 * events wait in the socket. The destructor signals the eventfd and joins, which keeps the raw
 * pointer held by the thread valid.
 */
#include "net/features/network_reachability_watcher.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/dispatch/library_thread.h"

namespace pneumatic::reachability {

using platform::FileDescriptor;

RouteChangeWatcher::RouteChangeWatcher(FileDescriptor socket, FileDescriptor wake)
    : socket_(std::move(socket)), wake_(std::move(wake)) {}

std::unique_ptr<RouteChangeWatcher> RouteChangeWatcher::start(std::function<void()> changed) {
  FileDescriptor socket(
      ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!socket) return nullptr;
  // The port ID stays zero, so the kernel assigns a unique one and several watchers can exist in
  // one process.
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return nullptr;
  FileDescriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return nullptr;

  std::unique_ptr<RouteChangeWatcher> watcher(
      new RouteChangeWatcher(std::move(socket), std::move(wake)));
  watcher->thread_ = platform::startLibraryThread(
      "pn-reachability",
      [self = watcher.get(), changed = std::move(changed)] { self->run(changed); });
  return watcher;
}

RouteChangeWatcher::~RouteChangeWatcher() {
  // The eventfd's count is not read back, so it stays readable and stops the thread even if that
  // is not in poll() yet. The join waits for a `changed` call in progress.
  const std::uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(wake_.get(), &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  if (thread_.joinable()) thread_.join();
}

void RouteChangeWatcher::run(const std::function<void()>& changed) {
  std::vector<std::uint8_t> buffer(32 * 1024);
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes before pending events, so no further `changed` call starts once this is seen.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // The events themselves do not matter, only that there were some: read
    // them all (an overrun, ENOBUFS, means we missed some, which is the
    // same), then let the owner look again once.
    bool any = false;
    for (;;) {
      const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    // Five messages waiting in the socket lead to one call here, not five.
    if (any) changed();
  }
}

}  // namespace pneumatic::reachability
