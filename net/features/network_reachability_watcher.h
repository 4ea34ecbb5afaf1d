// Watches the kernel's routing events (links, addresses and routes of IPv4
// and IPv6) on an rtnetlink socket and says when something changed.
//
// The watcher owns one thread, started by start() and stopped and joined by
// the destructor, which must not run on that thread. `changed` runs on that
// thread only, once after each batch of events, never twice at once.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "platform/foundation/file_descriptor.h"

namespace pneumatic::reachability {

class RouteChangeWatcher final {
 public:
  // Subscribes before it returns, so no change after the call is missed.
  // None when the kernel's socket cannot be opened.
  static std::unique_ptr<RouteChangeWatcher> start(std::function<void()> changed);
  ~RouteChangeWatcher();
  RouteChangeWatcher(const RouteChangeWatcher&) = delete;
  RouteChangeWatcher& operator=(const RouteChangeWatcher&) = delete;

 private:
  RouteChangeWatcher(platform::FileDescriptor socket, platform::FileDescriptor wake);
  void run(const std::function<void()>& changed);

  platform::FileDescriptor socket_;
  platform::FileDescriptor wake_;
  std::thread thread_;
};

}  // namespace pneumatic::reachability
