// The route check behind reachability: asks the kernel (rtnetlink) how
// traffic to a destination would leave this host, and turns the answer into
// reachability flags. Sends nothing over the network.
//
// Free functions; each call uses a socket of its own, so any thread may call
// them at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/features/network_reachability_flags.h"

namespace pneumatic::reachability {

// What a reachability reference watches: the network in general (a default
// route on a working interface, IPv4 or IPv6), or one IPv4 or IPv6 address
// (the route the kernel picks for it).
struct RouteTarget {
  enum class Kind { anyDestination, address };
  Kind kind = Kind::anyDestination;
  int family = 0;                        // AF_INET or AF_INET6, for an address
  std::array<std::uint8_t, 16> bytes{};  // the address, network byte order

  static RouteTarget anyDestination() { return {}; }
  static RouteTarget ipv4(const std::uint8_t (&address)[4]);
  static RouteTarget ipv6(const std::uint8_t (&address)[16]);
  // An IPv4 or IPv6 literal (IPv6 optionally in brackets), or none.
  static std::optional<RouteTarget> parseLiteral(std::string_view text);
};

// The flags for the target now: reachable (with direct, local-address and
// transient-connection as they apply) when a route leaves through an
// interface that is up and running, 0 when there is no such route. None when
// the kernel could not be asked.
std::optional<NetworkReachabilityFlags> probeRoute(const RouteTarget& target);

}  // namespace pneumatic::reachability
