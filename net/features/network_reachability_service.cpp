/*
 * Turns a name or socket address into a route target, and routing events into callbacks about
 * changed flags. Setting the callback or the queue first retires the running Delivery and its
 * watcher, then builds a new pair if both are present. The watcher's thread probes the route after
 * a batch of events, compares the result with the flags last seen and queues the callback only on
 * a difference. mutex_ guards the registration, while each Delivery has its own mutex for the
 * flags, so the watcher's thread does not need mutex_.
 */
#include "net/features/network_reachability_service.h"

#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "net/features/network_reachability_watcher.h"

namespace pneumatic {
namespace {

using reachability::RouteTarget;

constexpr std::size_t kMaximumNameLength = 253;
constexpr std::size_t kMaximumLabelLength = 63;

// Walks the name once, counting the current label's characters; a dot closes the label and must
// not find it empty. So "a..b" fails at the second dot, and "." fails because nothing is left once
// the trailing dot is removed.
bool isValidHostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaximumNameLength) return false;
  std::size_t label = 0;
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count rises before the test, so a label of 63 characters passes and the 64th character
    // fails.
    if (!allowed || ++label > kMaximumLabelLength) return false;
  }
  return label > 0;
}

bool isLocalhostName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower(name);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kLocalhost = "localhost";
  if (lower == kLocalhost) return true;
  // The size test wants at least one character before the dot: "a.localhost" (11) passes,
  // ".localhost" (10) does not.
  return lower.size() > kLocalhost.size() + 1 && lower.ends_with(".localhost");
}

bool isUnspecified(const RouteTarget& target) {
  const std::size_t length = target.family == AF_INET ? 4 : 16;
  for (std::size_t i = 0; i < length; ++i) {
    if (target.bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// One registration of callback and queue: the flags last delivered, and
// whether it still runs. Shared with the watcher thread and with queued
// deliveries, so that neither keeps the reference alive.
struct NetworkReachability::Delivery {
  RouteTarget target;
  Callback callback;
  platform::dispatch::QueuePtr queue;
  std::atomic<bool> active{true};
  std::mutex mutex;
  std::optional<NetworkReachabilityFlags> last;

  void flagsMayHaveChanged(const std::shared_ptr<Delivery>& self) {
    const auto flags = reachability::probeRoute(target);
    if (!flags) return;  // unreadable now: nothing to tell
    {
      const std::lock_guard lock(mutex);
      // An empty `last` differs from any flags, so an event handled before startIfReady() has
      // stored its reading is delivered.
      if (last == flags) return;
      last = flags;
    }
    queue->async([self, value = *flags] {
      // Tested when the block runs, not when it is queued, so blocks still waiting when
      // takeWatcher() clears the flag do nothing. A callback already under way is not interrupted.
      if (self->active.load()) self->callback(value);
    });
  }
};

std::shared_ptr<NetworkReachability> NetworkReachability::withName(std::string_view hostName) {
  if (auto literal = RouteTarget::parseLiteral(hostName)) {
    return std::make_shared<NetworkReachability>(*literal);
  }
  if (!isValidHostName(hostName)) return nullptr;
  if (isLocalhostName(hostName)) {
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    return std::make_shared<NetworkReachability>(RouteTarget::ipv4(loopback));
  }
  return std::make_shared<NetworkReachability>(RouteTarget::anyDestination());
}

std::shared_ptr<NetworkReachability> NetworkReachability::withAddress(const sockaddr* address,
                                                                      socklen_t length) {
  if (!address) return nullptr;
  RouteTarget target;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    // Copied out rather than read through a cast, which would need suitably aligned memory. Only
    // the address bytes are kept, not the port.
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    std::uint8_t bytes[4];
    std::memcpy(bytes, &in.sin_addr, 4);
    target = RouteTarget::ipv4(bytes);
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    std::uint8_t bytes[16];
    std::memcpy(bytes, &in6.sin6_addr, 16);
    target = RouteTarget::ipv6(bytes);
  } else {
    return nullptr;
  }
  if (isUnspecified(target)) target = RouteTarget::anyDestination();
  return std::make_shared<NetworkReachability>(target);
}

NetworkReachability::NetworkReachability(RouteTarget target) : target_(target) {}

NetworkReachability::~NetworkReachability() {
  // Declared outside the block so that its destructor, which joins the thread, runs after the
  // unlock.
  std::unique_ptr<reachability::RouteChangeWatcher> watcher;
  {
    const std::lock_guard lock(mutex_);
    watcher = takeWatcher();
  }
}

std::optional<NetworkReachabilityFlags> NetworkReachability::flags() const {
  return reachability::probeRoute(target_);
}

std::unique_ptr<reachability::RouteChangeWatcher> NetworkReachability::takeWatcher() {
  // Queued blocks hold their own pointer to the Delivery, so dropping delivery_ alone would not
  // stop them.
  if (delivery_) delivery_->active.store(false);
  delivery_.reset();
  return std::move(watcher_);
}

bool NetworkReachability::startIfReady() {
  // With one half missing there is nothing to start, which counts as success.
  if (!callback_ || !queue_) return true;
  auto delivery = std::make_shared<Delivery>();
  delivery->target = target_;
  delivery->callback = callback_;
  delivery->queue = queue_;
  // Subscribe first, then read: a change between the two is seen either way.
  auto watcher = reachability::RouteChangeWatcher::start(
      [delivery] { delivery->flagsMayHaveChanged(delivery); });
  // callback_ and queue_ stay set on failure, so the next setter call tries to start again.
  if (!watcher) return false;
  {
    const std::lock_guard deliveryLock(delivery->mutex);
    // The watcher's thread may have stored flags already, and those are kept. Otherwise this
    // reading becomes the baseline for later comparisons and is not itself delivered.
    if (!delivery->last) delivery->last = reachability::probeRoute(target_);
  }
  delivery_ = std::move(delivery);
  watcher_ = std::move(watcher);
  return true;
}

bool NetworkReachability::setCallback(Callback callback,
                                      std::shared_ptr<const NetworkReachabilityContext> context) {
  // Locals are destroyed in reverse order, so declaring this before the lock makes the old
  // thread's join follow the unlock, even when an exception leaves the function.
  std::unique_ptr<reachability::RouteChangeWatcher> stopped;
  std::unique_lock lock(mutex_);
  stopped = takeWatcher();
  callback_ = std::move(callback);
  context_ = callback_ ? std::move(context) : nullptr;
  const bool started = startIfReady();
  lock.unlock();
  return started;
}

bool NetworkReachability::setDispatchQueue(platform::dispatch::QueuePtr queue) {
  std::unique_ptr<reachability::RouteChangeWatcher> stopped;
  std::unique_lock lock(mutex_);
  stopped = takeWatcher();
  queue_ = std::move(queue);
  const bool started = startIfReady();
  lock.unlock();
  return started;
}

std::optional<std::string> NetworkReachability::contextDescription() const {
  std::shared_ptr<const NetworkReachabilityContext> context;
  {
    const std::lock_guard lock(mutex_);
    // The copy keeps the context alive while description() runs without the lock, so that call may
    // use this reference again.
    context = context_;
  }
  if (!context) return std::nullopt;
  return context->description();
}

}  // namespace pneumatic
