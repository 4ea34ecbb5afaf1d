// RurereReachability: tells registered observers when the ingestion
// service's host becomes reachable or unreachable. The observer set is
// process-wide, holds observers weakly and is guarded by one lock, under
// which observers are notified on the serial queue
// "do.vododi.cocoa.connectivity". On Linux the changes come from an rtnetlink
// watcher (links, addresses, routes) followed by a route check; only the
// reachable bit of the flags is ever reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace rurere {

// The platform's "reachable" flag bit.
inline constexpr std::uint32_t kRurereReachabilityFlagReachable = 2;

class RurereReachabilityObserver {
 public:
  virtual ~RurereReachabilityObserver() = default;
  // `typeDescription` is "wifi" when connected, "none" otherwise.
  virtual void connectivityChanged(bool connected, const std::string& typeDescription) = 0;
};

class RurereReachability final {
 public:
  using Callback = std::function<void(bool connected, const std::string& typeDescription)>;

  RurereReachability() = default;
  // Observers added as callbacks through this object go with it.
  ~RurereReachability();
  RurereReachability(const RurereReachability&) = delete;
  RurereReachability& operator=(const RurereReachability&) = delete;

  // The first observer starts the watcher, which reports the current state.
  void addObserver(const std::shared_ptr<RurereReachabilityObserver>& observer);
  // Removing the last observer stops the watcher and forgets the state.
  void removeObserver(const RurereReachabilityObserver* observer);
  // A callback observer kept by this object under its owner's identity
  // (adding again for the same owner replaces the callback).
  void addObserver(const void* owner, Callback callback);
  void removeObserver(const void* owner);
  void removeAllObservers();
  void unsetReachabilityCallback();

  // The host whose route decides reachability (an address or a name that
  // resolves without network traffic); an empty text checks for any route to
  // the internet. Process-wide; takes effect at the next check.
  static void setHostName(std::string host);
  // Number of observers still alive in the process-wide set.
  std::size_t observerCount() const;

 private:
  std::mutex callbacksMutex_;
  std::map<const void*, std::shared_ptr<RurereReachabilityObserver>> callbacks_;
};

// The notifying step, on the reachability queue: reports `flags` to every
// observer when the reachable bit changed since the last report.
void RurereConnectivityCallback(std::uint32_t flags);
// The change filter: true (and the state updated) when the reachable bit of
// `flags` differs from the one last reported.
bool RurereConnectivityShouldReportChange(std::uint32_t flags);

}  // namespace rurere
