// Network reachability: flags and statuses, host names, and a manager that
// watches a network namespace of its own while routes come and go.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "net/features/network_reachability_manager.h"
#include "platform/foundation/file_descriptor.h"
#include "tests/support/fixtures.h"

namespace pneumatic {
namespace {

using ReachabilityFlag::connectionOnDemand;
using ReachabilityFlag::connectionOnTraffic;
using ReachabilityFlag::connectionRequired;
using ReachabilityFlag::interventionRequired;
using ReachabilityFlag::isDirect;
using ReachabilityFlag::isLocalAddress;
using ReachabilityFlag::reachable;
using ReachabilityFlag::transientConnection;
using Status = NetworkReachabilityStatus;
using ConnectionType = NetworkReachabilityStatus::ConnectionType;

const Status kReachable = Status::reachable(ConnectionType::ethernetOrWiFi);

TEST(NetworkReachabilityFlags, MapToStatuses) {
  const std::vector<std::pair<NetworkReachabilityFlags, Status>> cases = {
      {0, Status::notReachable()},
      {reachable, kReachable},
      {reachable | isDirect | isLocalAddress, kReachable},
      {reachable | connectionRequired, Status::notReachable()},
      {reachable | connectionRequired | connectionOnTraffic, kReachable},
      {reachable | connectionRequired | connectionOnDemand, kReachable},
      {reachable | connectionRequired | connectionOnTraffic | interventionRequired,
       Status::notReachable()},
      {connectionOnTraffic | isDirect, Status::notReachable()},
      {reachable | interventionRequired, kReachable},
  };
  for (const auto& [flags, status] : cases) {
    EXPECT_EQ(reachabilityStatus(flags), status) << std::hex << flags;
  }
  EXPECT_EQ(kReachable.description(), "reachable(ethernetOrWiFi)");
  EXPECT_NE(kReachable, Status::reachable(ConnectionType::cellular));
  EXPECT_EQ(Status::unknown(), Status::unknown());
}

TEST(NetworkReachabilityFlags, DescribeEachFlagInItsPlace) {
  EXPECT_EQ(reachabilityFlagsText(0), "-- --------");
  EXPECT_EQ(reachabilityFlagsText(reachable | isLocalAddress | isDirect), "-R -----ld-");
  EXPECT_EQ(reachabilityFlagsText(0xffffffff), "-R ctiCDlda");
  EXPECT_EQ(reachabilityFlagsText(connectionOnTraffic), "-- ---C---a");
  EXPECT_EQ(reachabilityFlagsText(transientConnection | connectionRequired | interventionRequired |
                                  connectionOnDemand),
            "-- cti-D---");
}

TEST(NetworkReachabilityManager, RefusesBadHostNamesOnly) {
  for (const std::string& bad :
       {std::string(), std::string("bad host"), std::string("a..b"), std::string(".lead"),
        std::string(300, 'a'), std::string(64, 'b') + ".example", std::string("nul\0x", 5),
        std::string("slash/name"), std::string("[::1")}) {
    EXPECT_EQ(NetworkReachabilityManager::make(bad), nullptr) << bad;
  }
  for (const char* good : {"localhost", "api.localhost", "example.com", "example.com.", "127.0.0.1",
                           "::1", "[::1]", "under_score.example"}) {
    EXPECT_NE(NetworkReachabilityManager::make(good), nullptr) << good;
  }
  EXPECT_NE(NetworkReachabilityManager::make(), nullptr);
  EXPECT_EQ(NetworkReachabilityManager::defaultManager(),
            NetworkReachabilityManager::defaultManager());
  EXPECT_EQ(NetworkReachability::withAddress(nullptr, 0), nullptr);
}

// ---- In a network namespace of our own.
//
// The scenario runs in a child: this binary again, started by `unshare` in a
// new network namespace (and a user namespace when not root, mapped to root
// so that it may change its own links and routes) before it starts any
// thread. It reports through its exit status and output.

constexpr const char* kChildVariable = "PNEUMATIC_REACHABILITY_NAMESPACE_CHILD";

// Changes links and routes of the current namespace through rtnetlink.
class RouteEditor {
 public:
  RouteEditor() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}

  // 0 or the kernel's errno.
  int setLinkUp(const char* name) {
    Message<ifinfomsg> m{};
    m.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
    m.header.nlmsg_type = RTM_NEWLINK;
    m.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    m.payload.ifi_family = AF_UNSPEC;
    m.payload.ifi_index = static_cast<int>(::if_nametoindex(name));
    m.payload.ifi_flags = IFF_UP;
    m.payload.ifi_change = IFF_UP;
    return send(m.header);
  }
  int defaultRoute(bool add, const char* device) {
    Message<rtmsg> m{};
    m.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    m.header.nlmsg_type = add ? RTM_NEWROUTE : RTM_DELROUTE;
    m.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (add ? NLM_F_CREATE | NLM_F_EXCL : 0);
    m.payload.rtm_family = AF_INET;
    m.payload.rtm_table = RT_TABLE_MAIN;
    m.payload.rtm_protocol = RTPROT_BOOT;
    m.payload.rtm_scope = RT_SCOPE_LINK;
    m.payload.rtm_type = RTN_UNICAST;
    const int index = static_cast<int>(::if_nametoindex(device));
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&m) + NLMSG_ALIGN(m.header.nlmsg_len));
    attribute->rta_type = RTA_OIF;
    attribute->rta_len = RTA_LENGTH(sizeof index);
    std::memcpy(RTA_DATA(attribute), &index, sizeof index);
    m.header.nlmsg_len = NLMSG_ALIGN(m.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
    return send(m.header);
  }

 private:
  template <class Payload>
  struct Message {
    nlmsghdr header;
    Payload payload;
    char attributes[64];
  };

  int send(nlmsghdr& header) {
    header.nlmsg_seq = ++sequence_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_.get(), &header, header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
      return errno;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return EIO;
    const auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
    if (reply->nlmsg_type != NLMSG_ERROR) return EIO;
    return -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
  }

  platform::FileDescriptor fd_;
  std::uint32_t sequence_ = 0;
};

// The statuses a listener heard, in order. The listener shares what it
// records: a failed ASSERT leaves the manager listening, and a delivery may
// come after the recorder is gone.
class Recorder {
 public:
  NetworkReachabilityManager::Listener listener() {
    return [heard = heard_](Status status) {
      const std::lock_guard lock(heard->mutex);
      heard->statuses.push_back(status);
      heard->changed.notify_all();
    };
  }
  bool waitForCount(std::size_t count) {
    std::unique_lock lock(heard_->mutex);
    return heard_->changed.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return heard_->statuses.size() >= count; });
  }
  std::vector<Status> statuses() {
    const std::lock_guard lock(heard_->mutex);
    return heard_->statuses;
  }

 private:
  struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Status> statuses;
  };
  const std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

std::string describe(const std::vector<Status>& statuses) {
  std::string out;
  for (const auto& s : statuses) out += s.description() + " ";
  return out;
}

// Runs only as the child (see above); skipped in an ordinary run.
TEST(NetworkReachabilityNamespaceChild, Scenario) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only inside its own network namespace";
  RouteEditor routes;
  const auto queue = platform::dispatch::Queue::makeSerial("reachability-test-listener");

  auto general = NetworkReachabilityManager::make();
  auto loopback = NetworkReachabilityManager::make("127.0.0.1");
  ASSERT_TRUE(general && loopback);
  EXPECT_EQ(general->flags(), 0u);  // lo is down: no route at all
  EXPECT_EQ(loopback->status(), Status::notReachable());

  Recorder heard;
  ASSERT_TRUE(general->startListening(heard.listener(), queue));
  ASSERT_TRUE(heard.waitForCount(1));
  EXPECT_EQ(heard.statuses().front(), Status::notReachable());

  // Bringing lo up changes routes but not the general status: no report.
  ASSERT_EQ(routes.setLinkUp("lo"), 0);
  EXPECT_EQ(loopback->flags(), reachable | isLocalAddress | isDirect);
  EXPECT_TRUE(loopback->isReachableOnEthernetOrWiFi());
  EXPECT_FALSE(loopback->isReachableOnCellular());
  EXPECT_EQ(general->status(), Status::notReachable());

  ASSERT_EQ(routes.defaultRoute(true, "lo"), 0);
  ASSERT_TRUE(heard.waitForCount(2));
  EXPECT_EQ(general->flags(), reachable | isDirect);
  EXPECT_TRUE(general->isReachable());

  ASSERT_EQ(routes.defaultRoute(false, "lo"), 0);
  ASSERT_TRUE(heard.waitForCount(3));
  EXPECT_EQ(heard.statuses(),
            (std::vector<Status>{Status::notReachable(), kReachable, Status::notReachable()}))
      << describe(heard.statuses());

  // A new start reports the present status again, unchanged as it is.
  Recorder again;
  ASSERT_TRUE(general->startListening(again.listener(), queue));
  ASSERT_TRUE(again.waitForCount(1));
  EXPECT_EQ(again.statuses(), std::vector<Status>{Status::notReachable()});

  // Stopped: nothing more is heard.
  general->stopListening();
  ASSERT_EQ(routes.defaultRoute(true, "lo"), 0);
  EXPECT_TRUE(general->isReachable());
  // Markers behind the deliveries; shared, as a wait that gives up leaves
  // them queued.
  const auto drained = std::make_shared<std::atomic<bool>>(false);
  queue->async([drained] { *drained = true; });
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return drained->load(); }));

  // A released manager's reference reports nothing and holds it no longer.
  Recorder released;
  auto watched = NetworkReachabilityManager::make();
  ASSERT_TRUE(watched->startListening(released.listener(), queue));
  ASSERT_TRUE(released.waitForCount(1));
  const std::weak_ptr<NetworkReachabilityManager> weak = watched;
  const auto context = std::make_shared<WeakManager>(weak);
  EXPECT_EQ(context->description(), "-R ------d-");
  watched.reset();
  // The delivery that just reached the listener may still be unwinding on the
  // manager's own queue, holding the manager for a moment longer.
  EXPECT_TRUE(pexamo::test::waitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(context->description(), "nil");
  ASSERT_EQ(routes.defaultRoute(false, "lo"), 0);
  const auto done = std::make_shared<std::atomic<bool>>(false);
  queue->async([done] { *done = true; });
  ASSERT_TRUE(pexamo::test::waitUntil([&] { return done->load(); }));
  EXPECT_EQ(released.statuses().size(), 1u);

  EXPECT_EQ(heard.statuses().size(), 3u);
  EXPECT_EQ(again.statuses().size(), 1u);
}

TEST(NetworkReachabilityManager, FollowsRoutesInANetworkNamespaceOfItsOwn) {
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = {"unshare", "--net"};
  if (::geteuid() != 0) {
    argv.push_back("--user");
    argv.push_back("--map-root-user");
  }
  argv.push_back(self.string());
  argv.push_back("--gtest_filter=NetworkReachabilityNamespaceChild.Scenario");
  const auto result = pexamo::test::runCommand(
      argv, {}, {.environment = {{kChildVariable, "1"}}, .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  EXPECT_NE(result.stdoutText.find("[  PASSED  ] 1 test"), std::string::npos) << result.stdoutText;
}

}  // namespace
}  // namespace pneumatic
