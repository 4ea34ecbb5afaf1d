// NetworkReachabilityManager: watches whether a host, or the network in
// general, can be reached, and reports each change of status to one listener
// on a queue the caller picks. It sends no requests; sessions do not consult
// it.
//
// Made only through make...() (it must be held by a shared_ptr: the
// reference it watches holds it weakly, so a listening manager can still be
// released). Every member may be called from any thread; the listener runs
// on its queue, the flags callbacks and the first report after a start on
// "org.pneumatic.reachabilityQueue".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "net/core/protected.h"
#include "net/features/network_reachability_flags.h"
#include "net/features/network_reachability_service.h"
#include "platform/dispatch/dispatch.h"

namespace pneumatic {

class NetworkReachabilityManager final
    : public std::enable_shared_from_this<NetworkReachabilityManager> {
 public:
  using Status = NetworkReachabilityStatus;
  using ConnectionType = NetworkReachabilityStatus::ConnectionType;
  using Listener = std::function<void(NetworkReachabilityStatus)>;

  // A manager for a host name; none when the name is refused.
  static std::shared_ptr<NetworkReachabilityManager> make(std::string_view host);
  // A manager for the network in general (the address 0.0.0.0).
  static std::shared_ptr<NetworkReachabilityManager> make();
  // A manager over an existing reference, which it then owns; none for null.
  static std::shared_ptr<NetworkReachabilityManager> make(
      std::shared_ptr<NetworkReachability> reachability);
  // One shared general manager per process, made on first use; none if that
  // failed.
  static std::shared_ptr<NetworkReachabilityManager> defaultManager();

  ~NetworkReachabilityManager();
  NetworkReachabilityManager(const NetworkReachabilityManager&) = delete;
  NetworkReachabilityManager& operator=(const NetworkReachabilityManager&) = delete;

  bool isReachable() const { return isReachableOnCellular() || isReachableOnEthernetOrWiFi(); }
  bool isReachableOnCellular() const {
    return status() == Status::reachable(ConnectionType::cellular);
  }
  bool isReachableOnEthernetOrWiFi() const {
    return status() == Status::reachable(ConnectionType::ethernetOrWiFi);
  }
  // The current flags, or none when they cannot be read.
  std::optional<NetworkReachabilityFlags> flags() const { return reachability_->flags(); }
  // unknown when the flags cannot be read.
  Status status() const;

  // Replaces any earlier listening; the listener hears the present status at
  // once (when it can be read) and then every change, each once. True when
  // watching started.
  bool startListening(Listener listener,
                      platform::dispatch::QueuePtr queue = platform::dispatch::Queue::main());
  // Idle again: no more reports, and the next start reports afresh.
  void stopListening();

  const platform::dispatch::QueuePtr& reachabilityQueue() const { return reachabilityQueue_; }
  const std::shared_ptr<NetworkReachability>& reachability() const { return reachability_; }

  // The notification step: maps the flags and reports a new status.
  void notifyListener(NetworkReachabilityFlags flags);

 private:
  struct Key {};

 public:
  NetworkReachabilityManager(Key, std::shared_ptr<NetworkReachability> reachability);

 private:
  struct MutableState {
    Listener listener;
    platform::dispatch::QueuePtr listenerQueue;
    std::optional<Status> previousStatus;
  };

  const platform::dispatch::QueuePtr reachabilityQueue_;
  const std::shared_ptr<NetworkReachability> reachability_;
  Protected<MutableState> mutableState_;
};

// The context a manager registers with its reference: a weak link back, so
// that callbacks after the manager's release do nothing. Its description is
// "nil" when the manager is gone or its flags cannot be read, else the
// flags' text (reachabilityFlagsText).
class WeakManager final : public NetworkReachabilityContext {
 public:
  explicit WeakManager(std::weak_ptr<NetworkReachabilityManager> manager)
      : manager(std::move(manager)) {}
  std::string description() const override;

  const std::weak_ptr<NetworkReachabilityManager> manager;
};

}  // namespace pneumatic
