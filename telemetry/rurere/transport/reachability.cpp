/*
 * Tells registered observers when the machine gains or loses a network route. One process-wide
 * Shared object holds the weak observer list, the last reported state, the serial queue and the
 * Watcher. The watcher thread checks routes at start and after netlink messages, then posts the
 * flags to the queue, where RurereConnectivityCallback() drops repeats and notifies. Adding the
 * first observer starts the watcher, and removing the last stops it. The watcher is joined with
 * the observer lock held, so code on its thread must stay off that lock; the host name therefore
 * has its own mutex.
 */
#include "telemetry/rurere/transport/reachability.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/library_thread.h"
#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

// Closes a descriptor once.
class Descriptor final {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::mutex& hostMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& hostName() {
  static platform::NoDestructor<std::string> host;  // read by the watcher thread at exit
  return host.get();
}

// True when the kernel has a route to the address: connect() on a datagram
// socket picks the route and sends nothing.
bool routeExists(const sockaddr* address, socklen_t length) {
  const Descriptor fd(::socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  int result;
  // An interruption by a signal says nothing about the route, so the call is repeated.
  do {
    result = ::connect(fd.get(), address, length);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

std::uint32_t currentFlags() {
  std::string host;
  {
    // The name is copied out because resolving it below may block, and setHostName() should not
    // have to wait for that.
    const std::lock_guard lock(hostMutex());
    host = hostName();
  }
  bool reachable = false;
  if (host.empty()) {
    // Documentation addresses: no packet goes there, but a route to them
    // exists exactly when a default route does.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(9);
    ::inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
    reachable = routeExists(reinterpret_cast<const sockaddr*>(&v4), sizeof v4) ||
                routeExists(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  } else {
    // The zeroed family asks for both IPv4 and IPv6, and naming one socket type avoids getting an
    // address once per type. One routable address is enough; a name that does not resolve counts
    // as not reachable.
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), "9", &hints, &list) == 0) {
      for (const addrinfo* entry = list; entry && !reachable; entry = entry->ai_next) {
        reachable = routeExists(entry->ai_addr, entry->ai_addrlen);
      }
      ::freeaddrinfo(list);
    }
  }
  return reachable ? kRurereReachabilityFlagReachable : 0;
}

void connectivity_reachability_callback(std::uint32_t flags) {
  RURERE_LOG_DEBUG("RurereConnectivityCallback called with target: rtnetlink; flags: " +
                   std::to_string(flags));
  RurereConnectivityCallback(flags);
}

// Watches rtnetlink for link, address and route changes on its own thread
// and posts the flags to the queue after each batch of changes (and once at
// start). Destruction stops and joins the thread; it must not run on that
// thread, and the thread never takes the observer lock.
class Watcher final {
 public:
  // The queue and the eventfd are set before the thread starts, since run() uses both.
  explicit Watcher(platform::dispatch::QueuePtr queue)
      : queue_(std::move(queue)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = platform::startLibraryThread("rurere-reach", [this] { run(); });
  }
  // Makes the eventfd readable to wake poll(), then waits for the thread. The join must come
  // before the members go away, because the thread uses them, and destroying a joinable
  // std::thread would end the process.
  ~Watcher() {
    const std::uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

 private:
  // Runs the check, which may block on name resolution, on the watcher thread and leaves only the
  // report to the queue. The lambda captures just the flags, so a report still queued may run
  // after this object is gone.
  void post() {
    const auto flags = currentFlags();
    queue_->async([flags] { connectivity_reachability_callback(flags); });
  }

  // Without a netlink socket the thread still reports once and then waits only for the stop
  // signal.
  void run() {
    const Descriptor netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (netlink.get() >= 0) {
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR |
                          RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(netlink.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        RURERE_LOG_WARNING("Could not watch network changes: " + std::string(strerror(errno)));
      }
    }
    // Comes after bind(), so a change that happens during this first check is already queued on
    // the socket and leads to another check.
    post();
    std::vector<char> buffer(16384);
    while (true) {
      // Without a netlink socket poll() is given one entry, and the second keeps its zero revents.
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {netlink.get(), POLLIN, 0}};
      const int ready = ::poll(fds, netlink.get() >= 0 ? 2 : 1, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested first, so a stop takes precedence over pending network messages.
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        // Drain the batch, then check once.
        while (::recv(netlink.get(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
        }
        // The message contents are not looked at: ten changes drained together cost one check of
        // the present state.
        post();
      } else if (fds[1].revents) {
        return;
      }
    }
  }

  platform::dispatch::QueuePtr queue_;
  Descriptor wake_;
  std::thread thread_;
};

// The lock is recursive because its holders call each other: removeObserver() calls
// unsetReachabilityCallback(), the connectivity callback calls
// RurereConnectivityShouldReportChange(), and observers may add or remove others while being
// notified. In a list entry the raw pointer serves only for comparison; the weak pointer tells
// whether the observer still lives.
struct Shared {
  std::recursive_mutex lock;
  std::vector<
      std::pair<const RurereReachabilityObserver*, std::weak_ptr<RurereReachabilityObserver>>>
      observers;
  std::int32_t state = -1;  // the reachable bit last reported, -1: none yet
  platform::dispatch::QueuePtr queue;
  std::unique_ptr<Watcher> watcher;
};

// Never destroyed: the watcher thread and the callback queue may still post
// and run callbacks while the process exits.
Shared& shared() {
  static platform::NoDestructor<Shared> instance;
  return instance.get();
}

// The caller must hold the lock of the state it passes.
void pruneExpired(Shared& state) {
  std::erase_if(state.observers, [](const auto& entry) { return entry.second.expired(); });
}

}  // namespace

void RurereReachability::addObserver(const std::shared_ptr<RurereReachabilityObserver>& observer) {
  if (!observer) return;
  RURERE_LOG_DEBUG("Adding observer: RurereReachabilityObserver");
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  RURERE_LOG_DEBUG("Synchronized to add observer: RurereReachabilityObserver");
  // Must precede the search: a new observer can sit at the address of a dead one and would be
  // taken for a duplicate.
  pruneExpired(state);
  for (const auto& entry : state.observers) {
    if (entry.first == observer.get()) {
      RURERE_LOG_DEBUG("Observer already added. Doing nothing.");
      return;
    }
  }
  state.observers.emplace_back(observer.get(), observer);
  // Only the first live observer starts a watcher; later ones share it. An old watcher can still
  // be here if earlier observers expired without being removed, so it is joined before its queue
  // is replaced.
  if (state.observers.size() < 2) {
    state.watcher.reset();
    state.queue = platform::dispatch::Queue::makeSerial("do.vododi.cocoa.connectivity");
    RURERE_LOG_DEBUG("registering callback for reachability ref rtnetlink");
    state.watcher = std::make_unique<Watcher>(state.queue);
  }
}

void RurereReachability::removeObserver(const RurereReachabilityObserver* observer) {
  RURERE_LOG_DEBUG("Removing observer: RurereReachabilityObserver");
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  RURERE_LOG_DEBUG("Synchronized to remove observer: RurereReachabilityObserver");
  std::erase_if(state.observers, [&](const auto& entry) { return entry.first == observer; });
  pruneExpired(state);
  if (state.observers.empty()) unsetReachabilityCallback();
}

void RurereReachability::removeAllObservers() {
  RURERE_LOG_DEBUG("Removing all observers.");
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  RURERE_LOG_DEBUG("Synchronized to remove all observers.");
  state.observers.clear();
  unsetReachabilityCallback();
  // Takes callbacksMutex_ inside the observer lock. The other methods release callbacksMutex_
  // before they touch the observer list, which rules out the opposite order and a deadlock.
  const std::lock_guard callbacksLock(callbacksMutex_);
  callbacks_.clear();
}

void RurereReachability::unsetReachabilityCallback() {
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  // With -1 stored, the first report after a restart counts as a change, whether reachable or not.
  state.state = -1;
  if (state.watcher) {
    RURERE_LOG_DEBUG("removing callback for reachability ref rtnetlink");
    state.watcher.reset();
  }
  RURERE_LOG_DEBUG("Cleaning up reachability queue.");
  state.queue.reset();
}

void RurereReachability::setHostName(std::string host) {
  // Starts no check by itself; the watcher's next check uses the name. An empty name selects the
  // test for a default route.
  const std::lock_guard lock(hostMutex());
  hostName() = std::move(host);
}

namespace {

// Adapts a callback to the observer interface.
class CallbackObserver final : public RurereReachabilityObserver {
 public:
  explicit CallbackObserver(RurereReachability::Callback callback)
      : callback_(std::move(callback)) {}
  void connectivityChanged(bool connected, const std::string& typeDescription) override {
    if (callback_) callback_(connected, typeDescription);
  }

 private:
  RurereReachability::Callback callback_;
};

}  // namespace

// Removes the callbacks registered through this object; observers added directly stay in the
// process-wide list.
RurereReachability::~RurereReachability() {
  std::map<const void*, std::shared_ptr<RurereReachabilityObserver>> callbacks;
  {
    const std::lock_guard lock(callbacksMutex_);
    callbacks.swap(callbacks_);
  }
  for (const auto& [owner, observer] : callbacks) removeObserver(observer.get());
}

// The shared list holds observers weakly, so callbacks_ is what keeps the adapter alive. Each
// owner has one slot, and a second call replaces its callback. If that was the sole observer,
// removing it stops the watcher and adding the new one starts another, whose first report goes to
// the new callback.
void RurereReachability::addObserver(const void* owner, Callback callback) {
  auto observer = std::make_shared<CallbackObserver>(std::move(callback));
  std::shared_ptr<RurereReachabilityObserver> previous;
  {
    const std::lock_guard lock(callbacksMutex_);
    auto& slot = callbacks_[owner];
    previous = std::exchange(slot, observer);
  }
  if (previous) removeObserver(previous.get());
  addObserver(observer);
}

void RurereReachability::removeObserver(const void* owner) {
  std::shared_ptr<RurereReachabilityObserver> observer;
  {
    const std::lock_guard lock(callbacksMutex_);
    const auto it = callbacks_.find(owner);
    if (it == callbacks_.end()) return;
    observer = std::move(it->second);
    callbacks_.erase(it);
  }
  // The pointer type selects the overload for observers rather than this one for owners, so the
  // call does not recurse.
  removeObserver(observer.get());
}

std::size_t RurereReachability::observerCount() const {
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  pruneExpired(state);
  return state.observers.size();
}

bool RurereConnectivityShouldReportChange(std::uint32_t flags) {
  auto& state = shared();
  const std::lock_guard lock(state.lock);
  // Only this bit is compared; changes in other flags are not reported.
  const auto reachable = static_cast<std::int32_t>(flags & kRurereReachabilityFlagReachable);
  if (reachable == state.state) {
    RURERE_LOG_DEBUG(
        "No change in reachability state. RurereConnectivityShouldReportChange will return NO "
        "for flags " +
        std::to_string(flags) + ", rurere_current_reachability_state " +
        std::to_string(static_cast<std::uint32_t>(state.state)));
    return false;
  }
  // Asking also records the answer: a second call with the same flags returns false.
  state.state = reachable;
  return true;
}

void RurereConnectivityCallback(std::uint32_t flags) {
  auto& state = shared();
  // Stays held during the notifications. An observer may call back into this class on the same
  // thread, but must not wait for another thread that needs the lock.
  const std::lock_guard lock(state.lock);
  RURERE_LOG_DEBUG("Entered synchronized region of RurereConnectivityCallback with flags: " +
                   std::to_string(flags));
  pruneExpired(state);
  if (state.observers.empty()) {
    RURERE_LOG_DEBUG("No reachability observers registered. Nothing to do.");
    return;
  }
  if (!RurereConnectivityShouldReportChange(flags)) {
    RURERE_LOG_DEBUG("RurereConnectivityShouldReportChange returned NO for flags " +
                     std::to_string(flags) + ", will not report change to observers.");
    return;
  }
  RURERE_LOG_DEBUG("Notifying observers...");
  const bool connected = (flags & kRurereReachabilityFlagReachable) != 0;
  // A copy, so that an observer may add or remove observers while notified.
  const auto observers = state.observers;
  // An observer removed by an earlier one in this round is still in the copy and is told if it is
  // alive; expired ones are skipped.
  for (const auto& entry : observers) {
    if (const auto observer = entry.second.lock()) {
      RURERE_LOG_DEBUG("Notifying RurereReachabilityObserver");
      observer->connectivityChanged(connected, connected ? "wifi" : "none");
    }
  }
  RURERE_LOG_DEBUG("Finished notifying observers.");
}

}  // namespace rurere
