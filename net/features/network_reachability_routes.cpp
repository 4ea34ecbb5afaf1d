/*
 * Asks the Linux kernel, over a routing netlink socket, how a target would be reached, and
 * expresses the answer as reachability flags. probeRoute() opens one RouteSocket per call and
 * either looks up a single address or dumps the default routes of both families. Route messages
 * become RouteInfo values, whose interfaces flagsOfRoute() then queries on the same socket, so one
 * exchange must be over before the next begins. An empty result means that the probe got no usable
 * answer; zero means that no working way out was found.
 */
#include "net/features/network_reachability_routes.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/foundation/file_descriptor.h"

namespace pneumatic::reachability {
namespace {

using platform::FileDescriptor;

// Far above any reply the kernel sends for our requests (its dumps come in
// messages of at most a page or so).
constexpr std::size_t kReceiveBuffer = 64 * 1024;

// One request/reply exchange with the kernel's routing socket.
class RouteSocket final {
 public:
  // Must succeed before exchange() is called. The port id is left at zero, so the kernel assigns
  // one at bind and several such sockets can exist in the process.
  bool open() {
    fd_ = FileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd_) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    timeval timeout{2, 0};  // the kernel answers at once; this only guards a lost reply
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
  }

  // Sends the request and hands each reply message to `onMessage` until the
  // kernel is done. Returns 0, the kernel's (positive) errno for the request,
  // or -1 when the exchange itself failed.
  int exchange(nlmsghdr* request, const std::function<void(const nlmsghdr&)>& onMessage) {
    // A fresh number for each request lets the loop below skip late replies to an earlier
    // exchange.
    request->nlmsg_seq = ++sequence_;
    request->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_.get(), request, request->nlmsg_len, 0,
                      reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    // A message sent only in part counts as a failed exchange, since the kernel would not have the
    // whole request.
    if (sent != static_cast<ssize_t>(request->nlmsg_len)) return -1;

    // Decides how the end is recognised: a dump runs over many messages up to NLMSG_DONE, a plain
    // request is over after its first answer.
    const bool dump = (request->nlmsg_flags & NLM_F_DUMP) != 0;
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    for (;;) {
      ssize_t n;
      do {
        n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
      } while (n < 0 && errno == EINTR);
      // A receive timeout arrives here as a negative result, so a lost reply ends as -1 instead of
      // blocking for good.
      if (n <= 0) return -1;
      auto remaining = static_cast<unsigned>(n);
      // One receive can hold several messages. NLMSG_OK checks that the next one fits in what
      // remains, and NLMSG_NEXT steps to it and lowers the remainder.
      for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
           message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_seq != sequence_) continue;
        if (message->nlmsg_type == NLMSG_DONE) return 0;
        if (message->nlmsg_type == NLMSG_ERROR) {
          if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
          const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
          // The kernel sends errors negated: -ENETUNREACH becomes a positive ENETUNREACH. Zero is
          // a plain acknowledgement.
          return error->error == 0 ? 0 : -error->error;
        }
        // The message lies in the receive buffer, which the next receive overwrites, so the
        // callback must copy whatever it wants to keep.
        onMessage(*message);
        if (!dump) return 0;
      }
    }
  }

 private:
  FileDescriptor fd_;
  std::uint32_t sequence_ = 0;
};

// Header, payload and attributes lie in one block because they are sent as one message; nlmsg_len
// says how much of the block is in use.
template <class Payload>
struct Request {
  nlmsghdr header;
  Payload payload;
  std::uint8_t attributes[64];
};

// Appends an attribute at the aligned end of the message and grows nlmsg_len to cover it. A route
// request starts at 28 bytes; an IPv4 address adds 4 for the attribute header and 4 of data,
// giving 36. The capacity is that of the whole request, header included, and an attribute that
// would exceed it is not added.
void addAttribute(nlmsghdr& header, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t length) {
  const unsigned total = RTA_LENGTH(static_cast<unsigned>(length));
  if (NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(total) > capacity) return;
  auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<std::uint8_t*>(&header) +
                                              NLMSG_ALIGN(header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(total);
  std::memcpy(RTA_DATA(attribute), data, length);
  header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(total);
}

// What one route says about the way out.
struct RouteInfo {
  unsigned char type = RTN_UNSPEC;
  std::uint32_t table = 0;
  std::uint32_t priority = 0;
  std::vector<int> interfaces;  // every next hop's output interface
  bool viaGateway = false;
};

// The caller must have checked that the message is long enough for an rtmsg, as it is read here
// without a test.
RouteInfo parseRoute(const nlmsghdr& message) {
  RouteInfo info;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
  info.type = route->rtm_type;
  info.table = route->rtm_table;
  // What is left for attributes after both headers: a message of 52 bytes less 28 leaves 24.
  int length = static_cast<int>(message.nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(rtmsg)));
  for (auto* attribute = RTM_RTA(route); length > 0 && RTA_OK(attribute, length);
       attribute = RTA_NEXT(attribute, length)) {
    const auto payload = RTA_PAYLOAD(attribute);
    switch (attribute->rta_type) {
      case RTA_OIF:
        if (payload >= sizeof(int)) {
          int index;
          // Copied instead of read through a cast pointer, which avoids relying on the type and
          // alignment of the buffer.
          std::memcpy(&index, RTA_DATA(attribute), sizeof index);
          info.interfaces.push_back(index);
        }
        break;
      case RTA_GATEWAY:
      case RTA_VIA:
        info.viaGateway = true;
        break;
      case RTA_TABLE:
        // rtm_table has only eight bits; this attribute carries the full table number and replaces
        // it.
        if (payload >= sizeof(std::uint32_t)) std::memcpy(&info.table, RTA_DATA(attribute), 4);
        break;
      case RTA_PRIORITY:
        if (payload >= sizeof(std::uint32_t)) std::memcpy(&info.priority, RTA_DATA(attribute), 4);
        break;
      case RTA_MULTIPATH: {
        auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
        int left = static_cast<int>(payload);
        // The size test comes first because RTNH_OK reads the hop's own length field, which must
        // lie inside the attribute.
        while (left >= static_cast<int>(sizeof(rtnexthop)) && RTNH_OK(hop, left)) {
          info.interfaces.push_back(hop->rtnh_ifindex);
          // A hop longer than the bare structure carries attributes of its own, which is taken as
          // the sign of a gateway.
          if (hop->rtnh_len > sizeof(rtnexthop)) info.viaGateway = true;
          // Done before hop moves on, since it needs the length of the current one.
          left -= RTNH_ALIGN(hop->rtnh_len);
          hop = RTNH_NEXT(hop);
        }
        break;
      }
      default:
        break;
    }
  }
  return info;
}

// The interface's flags (IFF_*), or none when it is gone or the kernel could
// not be asked.
std::optional<unsigned> interfaceFlags(RouteSocket& socket, int index) {
  Request<ifinfomsg> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  request.header.nlmsg_type = RTM_GETLINK;
  // Without the dump flag the index selects a single link, and one message answers the request.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.payload.ifi_family = AF_UNSPEC;
  request.payload.ifi_index = index;
  std::optional<unsigned> flags;
  const int status = socket.exchange(&request.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type != RTM_NEWLINK) return;
    if (message.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    flags = static_cast<const ifinfomsg*>(NLMSG_DATA(&message))->ifi_flags;
  });
  if (status != 0) return std::nullopt;
  // Still empty if the reply was something other than a link message.
  return flags;
}

// Flags of a route whose next hops leave through working interfaces: the
// first working one decides. 0 when none works.
NetworkReachabilityFlags flagsOfRoute(RouteSocket& socket, const RouteInfo& route) {
  using namespace ReachabilityFlag;
  for (const int index : route.interfaces) {
    const auto flags = interfaceFlags(socket, index);
    if (!flags) continue;
    // Up is the administrative setting, running the operational state: an interface that is
    // enabled but has no carrier is passed over.
    if (!(*flags & IFF_UP) || !(*flags & IFF_RUNNING)) continue;
    NetworkReachabilityFlags out = reachable;
    if (!route.viaGateway) out |= isDirect;
    // An address of this host gets both bits, even if a gateway was noted: with no other flag the
    // result is 0x30002.
    if (route.type == RTN_LOCAL) out |= isLocalAddress | isDirect;
    if (*flags & IFF_POINTOPOINT) out |= transientConnection;
    return out;
  }
  return NetworkReachabilityFlags{0};
}

std::optional<NetworkReachabilityFlags> probeAddress(RouteSocket& socket,
                                                     const RouteTarget& target) {
  Request<rtmsg> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.payload.rtm_family = static_cast<unsigned char>(target.family);
  const std::size_t length = target.family == AF_INET ? 4 : 16;
  // A full-length prefix, 32 or 128 bits, asks about this one address and not about a network.
  request.payload.rtm_dst_len = static_cast<unsigned char>(length * 8);
  addAttribute(request.header, sizeof request, RTA_DST, target.bytes.data(), length);

  std::optional<RouteInfo> route;
  const int status = socket.exchange(&request.header, [&](const nlmsghdr& message) {
    if (message.nlmsg_type == RTM_NEWROUTE && message.nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
      route = parseRoute(message);
    }
  });
  // A negative status is a failed exchange, so nothing is known; a positive one is the kernel's
  // own answer and is sorted below.
  if (status < 0) return std::nullopt;
  if (status > 0) {
    // The kernel refuses a lookup that has no way out (no route, unreachable,
    // prohibited, blackholed, no usable source address): "not reachable".
    switch (status) {
      case ENETUNREACH:
      case EHOSTUNREACH:
      case EACCES:
      case EPERM:
      case EINVAL:
      case ENODEV:
      case EADDRNOTAVAIL:
        return NetworkReachabilityFlags{0};
      // Any other error says nothing about the route, so it gives no value instead of claiming the
      // target cannot be reached.
      default:
        return std::nullopt;
    }
  }
  if (!route) return NetworkReachabilityFlags{0};
  // A refusal can also come as a route of a type such as unreachable or blackhole, which has no
  // way out either.
  if (route->type != RTN_UNICAST && route->type != RTN_LOCAL) return NetworkReachabilityFlags{0};
  return flagsOfRoute(socket, *route);
}

std::optional<NetworkReachabilityFlags> probeDefaultRoutes(RouteSocket& socket) {
  // Collected in full before any interface is queried: those queries use the same socket, and
  // their replies must not mix with the dump.
  std::vector<RouteInfo> defaults;
  // IPv4 goes first, and the stable sort below keeps its routes ahead of IPv6 ones with an equal
  // metric.
  for (const int family : {AF_INET, AF_INET6}) {
    Request<rtmsg> request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.payload.rtm_family = static_cast<unsigned char>(family);
    const int status = socket.exchange(&request.header, [&](const nlmsghdr& message) {
      if (message.nlmsg_type != RTM_NEWROUTE) return;
      if (message.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      const auto* header = static_cast<const rtmsg*>(NLMSG_DATA(&message));
      // A destination prefix of length zero matches every address, which is what makes a route a
      // default one.
      if (header->rtm_dst_len != 0) return;
      RouteInfo route = parseRoute(message);
      // Tested after parsing, because the table number in the header may have been replaced by an
      // attribute.
      if (route.type != RTN_UNICAST || route.table == RT_TABLE_LOCAL) return;
      defaults.push_back(std::move(route));
    });
    // A host without IPv6 refuses the dump of that family; that is no failure.
    if (status < 0) return std::nullopt;
  }
  // The kernel prefers the lowest metric; so do we, among working routes.
  std::stable_sort(defaults.begin(), defaults.end(),
                   [](const RouteInfo& a, const RouteInfo& b) { return a.priority < b.priority; });
  // A preferred route with a dead interface does not hide a working one: if metric 100 yields 0,
  // the route with metric 600 is tried next.
  for (const auto& route : defaults) {
    if (const auto flags = flagsOfRoute(socket, route); flags != 0) return flags;
  }
  return NetworkReachabilityFlags{0};
}

}  // namespace

RouteTarget RouteTarget::ipv4(const std::uint8_t (&address)[4]) {
  RouteTarget target;
  target.kind = Kind::address;
  target.family = AF_INET;
  // Fills only the first four bytes; probeAddress() reads as many as the family calls for.
  std::memcpy(target.bytes.data(), address, 4);
  return target;
}

RouteTarget RouteTarget::ipv6(const std::uint8_t (&address)[16]) {
  RouteTarget target;
  target.kind = Kind::address;
  target.family = AF_INET6;
  std::memcpy(target.bytes.data(), address, 16);
  return target;
}

// Accepts numeric addresses only, as inet_pton() does no name lookup. Brackets are removed first,
// so "[::1]" is read as "::1" and becomes an IPv6 target; a host name gives none.
std::optional<RouteTarget> RouteTarget::parseLiteral(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // INET6_ADDRSTRLEN counts the terminating null, so a text of that length is already too long for
  // any address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton() needs a null-terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, copy.c_str(), v4) == 1) return ipv4(v4);
  std::uint8_t v6[16];
  if (::inet_pton(AF_INET6, copy.c_str(), v6) == 1) return ipv6(v6);
  return std::nullopt;
}

// The socket belongs to this one call and is closed on every return. The call blocks while it
// waits for the kernel's replies.
std::optional<NetworkReachabilityFlags> probeRoute(const RouteTarget& target) {
  RouteSocket socket;
  if (!socket.open()) return std::nullopt;
  if (target.kind == RouteTarget::Kind::anyDestination) return probeDefaultRoutes(socket);
  return probeAddress(socket, target);
}

}  // namespace pneumatic::reachability
