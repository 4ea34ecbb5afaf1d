// Reachability flags with the platform's bit values, the status they map to,
// and their one-line text.
#pragma once

#include <cstdint>
#include <string>

namespace pneumatic {

using NetworkReachabilityFlags = std::uint32_t;

namespace ReachabilityFlag {
inline constexpr NetworkReachabilityFlags transientConnection = 0x1;
inline constexpr NetworkReachabilityFlags reachable = 0x2;
inline constexpr NetworkReachabilityFlags connectionRequired = 0x4;
inline constexpr NetworkReachabilityFlags connectionOnTraffic = 0x8;
inline constexpr NetworkReachabilityFlags interventionRequired = 0x10;
inline constexpr NetworkReachabilityFlags connectionOnDemand = 0x20;
inline constexpr NetworkReachabilityFlags isLocalAddress = 0x10000;
inline constexpr NetworkReachabilityFlags isDirect = 0x20000;
inline constexpr NetworkReachabilityFlags connectionAutomatic = connectionOnTraffic;
}  // namespace ReachabilityFlag

// What a listener hears: unknown (the flags could not be read), not
// reachable, or reachable over a connection type. Every reachable status on
// this platform is ethernetOrWiFi: nothing here reports a cellular link.
struct NetworkReachabilityStatus {
  enum class Kind { unknown, notReachable, reachable };
  enum class ConnectionType { ethernetOrWiFi, cellular };

  Kind kind = Kind::unknown;
  ConnectionType connectionType = ConnectionType::ethernetOrWiFi;  // for reachable only

  static NetworkReachabilityStatus unknown() { return {Kind::unknown}; }
  static NetworkReachabilityStatus notReachable() { return {Kind::notReachable}; }
  static NetworkReachabilityStatus reachable(ConnectionType type) {
    return {Kind::reachable, type};
  }

  // "unknown", "notReachable", "reachable(ethernetOrWiFi)".
  std::string description() const;

  friend bool operator==(const NetworkReachabilityStatus& a, const NetworkReachabilityStatus& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::reachable || a.connectionType == b.connectionType;
  }
};

// The status the flags stand for: not reachable without the reachable bit,
// or when a required connection cannot be made without the user.
NetworkReachabilityStatus reachabilityStatus(NetworkReachabilityFlags flags);

// Eleven characters: "-R ctiCDlda" with '-' for each flag not set (the first
// place, the cellular one, is always '-').
std::string reachabilityFlagsText(NetworkReachabilityFlags flags);

}  // namespace pneumatic
