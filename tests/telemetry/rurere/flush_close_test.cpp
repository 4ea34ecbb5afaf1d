// Flush and close against the reporting-endpoint stand-in: what was captured
// just before either, on the SDK's own queues, still reaches the service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

// The names of the transactions the endpoint received.
std::multiset<std::string> receivedTransactions(const testing::ReportingEndpoint& endpoint) {
  std::multiset<std::string> names;
  for (int n = 1; n <= endpoint.receivedCount(); ++n) {
    const auto body = testing::ReportingEndpoint::body(*endpoint.received(n));
    const auto envelope = RurereSerialization::envelopeWithData(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    if (!envelope) continue;
    for (const auto& item : envelope->items()) {
      if (item->header()->type() != "transaction") continue;
      const auto payload = nlohmann::json::parse(item->data().begin(), item->data().end(), nullptr,
                                                 false);
      if (payload.is_object()) names.insert(payload.value("transaction", ""));
    }
  }
  return names;
}

class FlushCloseTest : public ::testing::Test {
 protected:
  void TearDown() override { RurereSDK::close(); }

  void start() {
    const std::string cache = cache_.path().string();
    const std::string dsn = endpoint_.dsn();
    RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
      options.setDsn(dsn);
      options.cacheDirectoryPath = cache;
      options.releaseName = "flush-close@1";
      options.setTracesSampleRate(1.0);
      options.setIntegrations({});
      options.shutdownTimeInterval = 10.0;
    });
    ASSERT_TRUE(RurereSDK::isEnabled());
  }

  pexamo::test::TempDir cache_{"flush-close"};
  testing::ReportingEndpoint endpoint_;
};

TEST_F(FlushCloseTest, ATransactionFinishedJustBeforeFlushOrCloseIsDelivered) {
  // The hub hands a finished transaction to its queue; flush and close must
  // let that queue run before they flush the transport and turn off.
  constexpr int kRuns = 20;
  std::multiset<std::string> expected;
  for (int run = 0; run < kRuns; ++run) {
    start();
    const std::string name = "tx-" + std::to_string(run);
    RurereSDK::startTransactionWithName(name, "test.op")->finish();
    // Half the runs flush first; the others only close, which flushes too.
    if (run % 2 == 0) RurereSDK::flush(10.0);
    RurereSDK::close();
    expected.insert(name);
  }
  EXPECT_EQ(receivedTransactions(endpoint_), expected);
}

TEST_F(FlushCloseTest, FlushCalledOnTheHubsQueueDoesNotWaitForItself) {
  start();
  const auto hub = RurereSDK::currentHub();
  RurereSDK::startTransactionWithName("queued", "test.op")->finish();
  // A flush from work on the hub's queue cannot wait for that queue: it
  // goes on to the transport and returns within its time-out.
  const auto queue = RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper();
  // Waiting for itself would take the whole time-out.
  const auto before = std::chrono::steady_clock::now();
  queue->dispatchSync([&] { hub->flush(30.0); });
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  RurereSDK::flush(10.0);
  EXPECT_EQ(receivedTransactions(endpoint_), std::multiset<std::string>{"queued"});
}

}  // namespace
}  // namespace rurere
