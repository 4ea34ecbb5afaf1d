/*
 * Carries flag changes from a reachability reference to one listener. startListening() stores the
 * listener, registers a callback and posts the current flags; both routes lead to notifyListener()
 * on reachabilityQueue_, which drops repeated statuses and posts the others to the listener's
 * queue. The listener, its queue and the last status are changed together under one lock.
 */
#include "net/features/network_reachability_manager.h"

#include <netinet/in.h>

namespace pneumatic {

std::string WeakManager::description() const {
  const auto strong = manager.lock();
  if (!strong) return "nil";
  const auto flags = strong->flags();
  if (!flags) return "nil";
  return reachabilityFlagsText(*flags);
}

NetworkReachabilityManager::NetworkReachabilityManager(
    Key, std::shared_ptr<NetworkReachability> reachability)
    : reachabilityQueue_(platform::dispatch::Queue::makeSerial("org.pneumatic.reachabilityQueue")),
      reachability_(std::move(reachability)) {}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::make(
    std::shared_ptr<NetworkReachability> reachability) {
  // A failed factory, such as a refused host name, ends here as a null manager, so the members can
  // use reachability_ without a check.
  if (!reachability) return nullptr;
  return std::make_shared<NetworkReachabilityManager>(Key{}, std::move(reachability));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::make(
    std::string_view host) {
  return make(NetworkReachability::withName(host));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::make() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = 0;
  return make(NetworkReachability::withAddress(reinterpret_cast<const sockaddr*>(&address),
                                               sizeof address));
}

std::shared_ptr<NetworkReachabilityManager> NetworkReachabilityManager::defaultManager() {
  // A function-local static is initialised once even when threads race here; a null result is kept
  // as well and not tried again.
  static const std::shared_ptr<NetworkReachabilityManager> shared = make();
  return shared;
}

NetworkReachabilityManager::~NetworkReachabilityManager() {
  stopListening();
}

NetworkReachabilityStatus NetworkReachabilityManager::status() const {
  const auto current = flags();
  if (!current) return Status::unknown();
  return reachabilityStatus(*current);
}

bool NetworkReachabilityManager::startListening(Listener listener,
                                                platform::dispatch::QueuePtr queue) {
  // Also clears the previous status, so the first report of the new listener is not dropped as a
  // repeat.
  stopListening();
  mutableState_.write([&](MutableState& state) {
    state.listenerQueue = std::move(queue);
    state.listener = std::move(listener);
  });

  // The callback holds the manager weakly: a strong pointer would form a cycle through
  // reachability_ and keep both alive.
  auto context = std::make_shared<WeakManager>(weak_from_this());
  const bool queueSet = reachability_->setDispatchQueue(reachabilityQueue_);
  const bool callbackSet = reachability_->setCallback(
      [context](NetworkReachabilityFlags flags) {
        if (const auto manager = context->manager.lock()) manager->notifyListener(flags);
      },
      context);

  if (const auto current = flags()) {
    // Posted to the serial queue instead of called here, so the first report does not overlap with
    // one from the callback.
    reachabilityQueue_->async([weak = weak_from_this(), value = *current] {
      if (const auto manager = weak.lock()) manager->notifyListener(value);
    });
  }
  return queueSet && callbackSet;
}

void NetworkReachabilityManager::stopListening() {
  reachability_->setCallback(nullptr, nullptr);
  reachability_->setDispatchQueue(nullptr);
  mutableState_.write([](MutableState& state) {
    state.listener = nullptr;
    state.listenerQueue = nullptr;
    state.previousStatus.reset();
  });
}

void NetworkReachabilityManager::notifyListener(NetworkReachabilityFlags flags) {
  mutableState_.write([&](MutableState& state) {
    const Status newStatus = reachabilityStatus(flags);
    // Different flags can give one status: 0x2 followed by 0x20002 is reachable twice and reported
    // once.
    if (state.previousStatus && *state.previousStatus == newStatus) return;
    state.previousStatus = newStatus;
    if (state.listenerQueue) {
      // Posted with its own copy of the listener, so the listener does not run inside the state's
      // lock and may call back into the manager.
      state.listenerQueue->async([listener = state.listener, newStatus] {
        if (listener) listener(newStatus);
      });
    }
  });
}

}  // namespace pneumatic
