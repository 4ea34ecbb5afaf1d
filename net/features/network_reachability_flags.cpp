/*
 * Maps reachability flag bits to a status and to a fixed-width text, without keeping any state.
 */
#include "net/features/network_reachability_flags.h"

namespace pneumatic {

std::string NetworkReachabilityStatus::description() const {
  switch (kind) {
    case Kind::unknown:
      return "unknown";
    case Kind::notReachable:
      return "notReachable";
    case Kind::reachable:
      return connectionType == ConnectionType::cellular ? "reachable(cellular)"
                                                        : "reachable(ethernetOrWiFi)";
  }
  return {};
}

NetworkReachabilityStatus reachabilityStatus(NetworkReachabilityFlags flags) {
  using namespace ReachabilityFlag;
  if (!(flags & reachable)) return NetworkReachabilityStatus::notReachable();
  if (flags & connectionRequired) {
    // Reachable with a required connection counts only if the connection comes up by itself. 0x26
    // (reachable, required, on demand) gives reachable; adding interventionRequired makes it 0x36,
    // which gives notReachable.
    const bool canConnectAutomatically =
        (flags & connectionOnDemand) || (flags & connectionOnTraffic);
    const bool canConnectWithoutUser = canConnectAutomatically && !(flags & interventionRequired);
    if (!canConnectWithoutUser) return NetworkReachabilityStatus::notReachable();
  }
  return NetworkReachabilityStatus::reachable(
      NetworkReachabilityStatus::ConnectionType::ethernetOrWiFi);
}

std::string reachabilityFlagsText(NetworkReachabilityFlags flags) {
  using namespace ReachabilityFlag;
  // An unset flag still takes its place as '-', so each letter has a fixed column.
  const auto mark = [flags](NetworkReachabilityFlags flag, char letter) {
    return (flags & flag) ? letter : '-';
  };
  std::string text;
  text += '-';
  text += mark(reachable, 'R');
  text += ' ';
  text += mark(connectionRequired, 'c');
  text += mark(transientConnection, 't');
  text += mark(interventionRequired, 'i');
  // This flag and connectionAutomatic are the same bit, so 'C' and 'a' appear together: 0xA gives
  // "-R ---C---a".
  text += mark(connectionOnTraffic, 'C');
  text += mark(connectionOnDemand, 'D');
  text += mark(isLocalAddress, 'l');
  text += mark(isDirect, 'd');
  text += mark(connectionAutomatic, 'a');
  return text;
}

}  // namespace pneumatic
