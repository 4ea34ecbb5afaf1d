// A reachability reference: the source of reachability flags for a host name
// or an address, built on the kernel's routes (network_reachability_routes.h)
// and its routing events (network_reachability_watcher.h).
//
// Host names are not resolved (no traffic, no blocking lookup): an IP literal
// is checked by the route the kernel picks for it, "localhost" (and names
// under it) by the loopback route, and any other valid name by the default
// routes, like the network in general.
//
// Once a callback and a dispatch queue are both set, every change of the
// flags is delivered to the callback on that queue; replacing or clearing
// either stops the earlier deliveries, including ones already queued. All
// members may be called from any thread. The callback must not be called
// with a lock held that it takes itself.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/features/network_reachability_flags.h"
#include "net/features/network_reachability_routes.h"
#include "platform/dispatch/dispatch.h"

namespace pneumatic {

namespace reachability {
class RouteChangeWatcher;
}

// What a reference tells about the one who listens, for diagnostics.
class NetworkReachabilityContext {
 public:
  virtual ~NetworkReachabilityContext() = default;
  virtual std::string description() const = 0;
};

class NetworkReachability final {
 public:
  using Callback = std::function<void(NetworkReachabilityFlags)>;

  // None for a name that is not a valid host name or IP literal.
  static std::shared_ptr<NetworkReachability> withName(std::string_view hostName);
  // An IPv4 or IPv6 socket address; the unspecified address (0.0.0.0, ::)
  // stands for the network in general. None for other families or a short
  // length.
  static std::shared_ptr<NetworkReachability> withAddress(const sockaddr* address,
                                                          socklen_t length);

  explicit NetworkReachability(reachability::RouteTarget target);
  ~NetworkReachability();
  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;

  const reachability::RouteTarget& target() const { return target_; }

  // The flags now, or none when they cannot be read.
  std::optional<NetworkReachabilityFlags> flags() const;

  // A null callback clears it (and the context). False when watching had to
  // start and could not.
  bool setCallback(Callback callback, std::shared_ptr<const NetworkReachabilityContext> context);
  // A null queue clears it. False when watching had to start and could not.
  bool setDispatchQueue(platform::dispatch::QueuePtr queue);

  // The context's description, or none without a context.
  std::optional<std::string> contextDescription() const;

 private:
  struct Delivery;

  // Both with mutex_ held; the watcher to stop is returned, to be destroyed
  // after the lock is released (its thread may be waiting for it).
  bool startIfReady();
  std::unique_ptr<reachability::RouteChangeWatcher> takeWatcher();

  const reachability::RouteTarget target_;
  mutable std::mutex mutex_;
  Callback callback_;
  std::shared_ptr<const NetworkReachabilityContext> context_;
  platform::dispatch::QueuePtr queue_;
  std::shared_ptr<Delivery> delivery_;  // the running registration
  std::unique_ptr<reachability::RouteChangeWatcher> watcher_;
};

}  // namespace pneumatic
