// Envelope requests, the request queue, reachability and the HTTP transport
// against the reporting-endpoint stand-in on loopback: what arrives (gunzipped
// bodies, authentication), in which order, what stays on disk, and how lost
// items come back in client reports.
#include "telemetry/rurere/transport/http_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pexamo::test::waitUntil;

std::string transportDataText(const RurereEnvelopeItem& item) {
  return std::string(item.data().begin(), item.data().end());
}

std::shared_ptr<RurereEnvelope> receivedEnvelope(const json& record) {
  const auto body = testing::ReportingEndpoint::body(record);
  return RurereSerialization::envelopeWithData(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// The payload tags of an envelope's non-report items, and its client report.
struct Arrived {
  std::vector<std::string> tags;
  std::optional<json> clientReport;
};

Arrived arrived(const json& record) {
  Arrived result;
  const auto envelope = receivedEnvelope(record);
  if (!envelope) return result;
  for (const auto& item : envelope->items()) {
    const auto payload = json::parse(transportDataText(*item), nullptr, false);
    if (item->header()->type() == "client_report") {
      result.clientReport = payload;
    } else {
      result.tags.push_back(payload.value("tag", "?") + "/" + item->header()->type());
    }
  }
  return result;
}

// quantity of reason/category in a client report, 0 when absent.
std::uint64_t counted(const std::optional<json>& report, const std::string& reason,
                      const std::string& category) {
  if (!report) return 0;
  for (const auto& entry : report->at("discarded_events")) {
    if (entry.at("reason") == reason && entry.at("category") == category) {
      return entry.at("quantity").get<std::uint64_t>();
    }
  }
  return 0;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = testing::optionsFor(dir_.path(), endpoint_.dsn());
    ASSERT_TRUE(options_->parsedDsn());
  }
  std::shared_ptr<RurereFileManager> store() {
    if (!store_) {
      store_ = RurereFileManager::initWithOptions(*options_, nullptr, env_.clock);
    }
    return store_;
  }
  std::shared_ptr<RurereHttpTransport> transport() {
    if (!transport_) {
      const auto transports = RurereTransportFactory::initTransports(options_, store(), env_.clock);
      EXPECT_EQ(transports.size(), 1u);
      transport_ = std::dynamic_pointer_cast<RurereHttpTransport>(transports.at(0));
    }
    return transport_;
  }
  std::size_t storedCount() { return store()->getAllEnvelopes().size(); }

  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-transport"};
  testing::ReportingEndpoint endpoint_;
  std::shared_ptr<RurereOptions> options_;
  std::shared_ptr<RurereFileManager> store_;
  std::shared_ptr<RurereHttpTransport> transport_;
};

// MARK: requests and the request queue

// Made with std::make_shared: the handler keeps the outcome alive, so an
// answer that comes after a failed wait (the test gone) writes into it safely.
struct Outcome : std::enable_shared_from_this<Outcome> {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::shared_ptr<const platform::HTTPURLResponse> response;
  std::optional<platform::Error> error;

  RurereRequestOperationFinished handler() {
    return [self = shared_from_this()](auto response, auto error) {
      const std::lock_guard lock(self->mutex);
      self->response = std::move(response);
      self->error = std::move(error);
      self->done = true;
      self->changed.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; });
  }
};

TEST_F(TransportTest, EnvelopeRequestsArriveGzippedAndAuthenticated) {
  const auto manager = std::make_shared<RurereQueueableRequestManager>(
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral()));
  const auto envelope = testing::envelopeOf({"event", "attachment"}, "x");
  const auto expectedBody = RurereSerialization::dataWithEnvelope(*envelope);
  ASSERT_TRUE(expectedBody);
  RurereNSURLRequestBuilder builder;

  struct Case {
    std::string name;
    std::string dsn;
    bool toUrl;
    std::vector<std::string> authFields;
    int status;
  };
  const std::vector<Case> cases = {
      {"dsn without secret",
       endpoint_.dsn(),
       false,
       {"rurere_version", "rurere_client", "rurere_key"},
       200},
      {"dsn with secret",
       endpoint_.dsn("s3cr3t"),
       false,
       {"rurere_version", "rurere_client", "rurere_key", "rurere_secret"},
       200},
      {"plain url", endpoint_.dsn(), true, {}, 401},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    const auto dsn = RurereDsn::initWithString(c.dsn);
    ASSERT_TRUE(dsn);
    std::optional<platform::Error> error;
    auto request =
        c.toUrl ? builder.createEnvelopeRequest(*envelope, dsn->getEnvelopeEndpoint(), &error)
                : builder.createEnvelopeRequest(*envelope, *dsn, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(request.cachePolicy, platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(request.timeoutInterval, 15.0);
    const auto outcome = std::make_shared<Outcome>();
    manager->addRequest(request, outcome->handler());
    ASSERT_TRUE(outcome->wait()) << c.name;
    ASSERT_TRUE(outcome->response) << c.name;
    EXPECT_EQ(outcome->response->statusCode(), c.status) << c.name;

    const auto record = endpoint_.received(n);
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->at("method"), "POST");
    EXPECT_EQ(record->at("path"), "/api/42/envelope/");
    const auto& headers = record->at("headers");
    EXPECT_EQ(headers.at("Content-Type"), "application/x-rurere-envelope");
    EXPECT_EQ(headers.at("Content-Encoding"), "gzip");
    EXPECT_EQ(headers.at("User-Agent"), "rurere.cocoa/8.26.0");
    EXPECT_EQ(record->at("gzip_ok"), true);
    EXPECT_EQ(testing::ReportingEndpoint::body(*record),
              std::string(expectedBody->begin(), expectedBody->end()))
        << c.name;
    EXPECT_EQ(record->at("auth_fields").get<std::vector<std::string>>(), c.authFields) << c.name;
    EXPECT_EQ(record->at("auth_ok"), !c.toUrl) << c.name;
    if (c.authFields.size() == 4) {
      EXPECT_EQ(headers.at("X-Rurere-Auth").get<std::string>().substr(0, 7), "Rurere ");
      EXPECT_NE(headers.at("X-Rurere-Auth").get<std::string>().find(",rurere_secret=s3cr3t"),
                std::string::npos);
    }
  }
}

TEST(RurereAuthHeaderTest, FieldsFollowInOrderWithoutBlanks) {
  EXPECT_EQ(auth_header_for_dsn(*platform::URL::parse("https://abc@example.invalid/1")),
            "Rurere rurere_version=7,rurere_client=" + RurereMeta::sdkName() + "/" +
                RurereMeta::versionString() + ",rurere_key=abc");
  EXPECT_EQ(auth_header_for_dsn(*platform::URL::parse("https://abc:def@example.invalid/1")),
            "Rurere rurere_version=7,rurere_client=" + RurereMeta::sdkName() + "/" +
                RurereMeta::versionString() + ",rurere_key=abc,rurere_secret=def");
  std::optional<platform::Error> error;
  const auto empty = RurereNSURLRequest::initEnvelopeRequestWithURL(
      *platform::URL::parse("http://127.0.0.1/"), std::nullopt, std::nullopt, &error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(empty.httpBody);
  EXPECT_TRUE(empty.httpBody->empty());
}

TEST_F(TransportTest, RequestQueueIsNotReadyWithTwoRequestsAndReportsMissingAnswers) {
  const auto manager = std::make_shared<RurereQueueableRequestManager>(
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral()));
  EXPECT_EQ(manager->queue()->name(), "do.vododi.QueueableRequestManager.OperationQueue");
  EXPECT_EQ(manager->queue()->maxConcurrentOperationCount(), 3);
  EXPECT_TRUE(manager->isReady());
  endpoint_.answer(1, {{"stall", true}});
  endpoint_.answer(2, {{"stall", true}});
  endpoint_.answer(3, {{"close", true}});
  const auto dsn = options_->parsedDsn();
  RurereNSURLRequestBuilder builder;
  const auto first = std::make_shared<Outcome>();
  const auto second = std::make_shared<Outcome>();
  const auto third = std::make_shared<Outcome>();
  manager->addRequest(builder.createEnvelopeRequest(*testing::envelopeOf({"event"}), *dsn, nullptr),
                      first->handler());
  manager->addRequest(builder.createEnvelopeRequest(*testing::envelopeOf({"event"}), *dsn, nullptr),
                      second->handler());
  EXPECT_FALSE(manager->isReady());
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 2; }));
  endpoint_.releaseStalled();
  ASSERT_TRUE(first->wait());
  ASSERT_TRUE(second->wait());
  ASSERT_TRUE(waitUntil([&] { return manager->isReady(); }));

  manager->addRequest(builder.createEnvelopeRequest(*testing::envelopeOf({"event"}), *dsn, nullptr),
                      third->handler());
  ASSERT_TRUE(third->wait());
  EXPECT_FALSE(third->response);
  EXPECT_TRUE(third->error);
  EXPECT_TRUE(env_.log->contains("Request status: 0"));
  EXPECT_TRUE(env_.log->contains("Request failed: "));
}

// The transport sends its next envelope from the completion handler of the
// last one. If the answered request still counted there, a second request in
// flight would make the manager refuse, and nothing would ever send again (a
// flush then waits out its whole timeout).
TEST_F(TransportTest, AnAnsweredRequestNoLongerCountsInItsOwnCompletionHandler) {
  const auto manager = std::make_shared<RurereQueueableRequestManager>(
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral()));
  endpoint_.answer(1, {{"stall", true}});
  const auto dsn = options_->parsedDsn();
  RurereNSURLRequestBuilder builder;
  const auto stalled = std::make_shared<Outcome>();
  manager->addRequest(builder.createEnvelopeRequest(*testing::envelopeOf({"event"}), *dsn, nullptr),
                      stalled->handler());
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 1; }));

  const auto answered = std::make_shared<Outcome>();
  const auto readyInHandler = std::make_shared<std::atomic<int>>(-1);
  // The manager weakly: its own request's handler must not keep it alive.
  manager->addRequest(builder.createEnvelopeRequest(*testing::envelopeOf({"event"}), *dsn, nullptr),
                      [readyInHandler, weakManager = std::weak_ptr(manager),
                       done = answered->handler()](auto response, auto error) {
                        const auto owner = weakManager.lock();
                        *readyInHandler = owner && owner->isReady() ? 1 : 0;
                        done(std::move(response), std::move(error));
                      });
  ASSERT_TRUE(answered->wait());
  EXPECT_EQ(readyInHandler->load(), 1);
  EXPECT_TRUE(answered->response);
  endpoint_.releaseStalled();
  ASSERT_TRUE(stalled->wait());
}

// MARK: the transport

TEST_F(TransportTest, SendsStoredEnvelopesOldestFirstOneAtATimeAndDeletesThem) {
  // Left over from an earlier run: sent as soon as the transport exists.
  store()->storeEnvelope(*testing::envelopeOf({"event"}, "0"));
  store()->storeEnvelope(*testing::envelopeOf({"event"}, "1"));
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"transaction"}, "2"));
  t->sendEnvelope(testing::envelopeOf({"event", "attachment"}, "3"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);

  ASSERT_EQ(endpoint_.receivedCount(), 4);
  const std::vector<std::vector<std::string>> expected = {
      {"0/event"}, {"1/event"}, {"2/transaction"}, {"3/event", "3/attachment"}};
  for (int n = 1; n <= 4; ++n) {
    const auto record = *endpoint_.received(n);
    EXPECT_EQ(arrived(record).tags, expected[n - 1]);
    EXPECT_EQ(record.at("in_flight"), 1) << "one request at a time";
    EXPECT_EQ(record.at("auth_ok"), true);
    const auto envelope = receivedEnvelope(record);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->header()->sentAt, env_.clock->date());
  }
  EXPECT_EQ(storedCount(), 0u);
}

TEST_F(TransportTest, KeepsTheEnvelopeWithoutAnswerAndCountsTheLossOnce) {
  // The first request ends without an answer only once the flush waits on
  // it: a flush that starts after the failure sends the kept envelope again.
  endpoint_.answer(1, {{"stall", true}, {"close", true}});
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"event", "attachment"}, "a"));
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 1; }));
  std::thread releaser([&] {
    waitUntil([&] { return env_.log->contains("Start flushing."); });
    endpoint_.releaseStalled();
  });
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  releaser.join();
  EXPECT_EQ(endpoint_.receivedCount(), 1);
  EXPECT_EQ(storedCount(), 1u) << "no answer: the envelope stays for a later attempt";

  // Connectivity coming back resumes sending; the client report rides on the
  // next envelope handed in, and the lost counts leave only once.
  t->connectivityChanged(true, "wifi");
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 2; }));
  EXPECT_EQ(arrived(*endpoint_.received(2)).tags,
            (std::vector<std::string>{"a/event", "a/attachment"}));
  EXPECT_FALSE(arrived(*endpoint_.received(2)).clientReport);

  t->sendEnvelope(testing::envelopeOf({"event"}, "b"));
  t->sendEnvelope(testing::envelopeOf({"event"}, "c"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  ASSERT_EQ(endpoint_.receivedCount(), 4);
  const auto b = arrived(*endpoint_.received(3));
  EXPECT_EQ(b.tags, std::vector<std::string>{"b/event"});
  EXPECT_EQ(counted(b.clientReport, "network_error", "error"), 1u);
  EXPECT_EQ(counted(b.clientReport, "network_error", "attachment"), 1u);
  EXPECT_FALSE(arrived(*endpoint_.received(4)).clientReport);
  EXPECT_EQ(storedCount(), 0u);
}

TEST_F(TransportTest, AnsweredErrorsDeleteTheEnvelopeAndRateLimitsDropLaterItems) {
  endpoint_.answer(1, {{"status", 500}});
  endpoint_.answer(2, {{"status", 429}, {"headers", {{"Retry-After", "120"}}}});
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"event"}, "a"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  t->sendEnvelope(testing::envelopeOf({"event"}, "b"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  EXPECT_EQ(endpoint_.receivedCount(), 2);
  EXPECT_EQ(storedCount(), 0u) << "any answer deletes the envelope";

  // Everything is limited for 120 s: nothing is stored or sent.
  env_.log->clear();
  t->sendEnvelope(testing::envelopeOf({"event", "transaction"}, "c"));
  EXPECT_TRUE(env_.log->contains("RateLimit is active for all envelope items."));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  EXPECT_EQ(endpoint_.receivedCount(), 2);
  EXPECT_EQ(storedCount(), 0u);

  env_.clock->advance(std::chrono::seconds(121));
  t->sendEnvelope(testing::envelopeOf({"event"}, "d"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  ASSERT_EQ(endpoint_.receivedCount(), 3);
  const auto d = arrived(*endpoint_.received(3));
  EXPECT_EQ(d.tags, std::vector<std::string>{"d/event"});
  ASSERT_TRUE(d.clientReport);
  EXPECT_EQ(counted(d.clientReport, "ratelimit_backoff", "error"), 1u);
  EXPECT_EQ(counted(d.clientReport, "ratelimit_backoff", "transaction"), 1u);
  EXPECT_EQ(counted(d.clientReport, "network_error", "error"), 0u) << "5xx and 429 are not losses";
}

TEST_F(TransportTest, StoredEnvelopesOfLimitedCategoriesAreDroppedAndCounted) {
  endpoint_.answer(1, {{"headers", {{"X-Rurere-Rate-Limits", "60:transaction"}}}});
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"event"}, "a"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  // Stored directly, as a previous run would have: removed unsent.
  store()->storeEnvelope(*testing::envelopeOf({"transaction"}, "old"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  EXPECT_EQ(storedCount(), 0u);
  t->sendEnvelope(testing::envelopeOf({"event"}, "b"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  ASSERT_EQ(endpoint_.receivedCount(), 2);
  EXPECT_EQ(
      counted(arrived(*endpoint_.received(2)).clientReport, "ratelimit_backoff", "transaction"),
      1u);
}

TEST_F(TransportTest, EnvelopesPushedOutOfAFullStoreAreCountedAsCacheOverflow) {
  options_->maxCacheItems = 1;
  endpoint_.answer(1, {{"stall", true}});
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"event"}, "a"));
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 1; }));
  // "a" is in flight: the limit leaves it alone, so "b" fits beside it; "c"
  // then pushes "b" out.
  t->sendEnvelope(testing::envelopeOf({"transaction"}, "b"));
  t->sendEnvelope(testing::envelopeOf({"event", "attachment"}, "c"));
  const auto storedTags = [&] {
    std::vector<std::string> tags;
    for (const auto& file : store()->getAllEnvelopes()) {
      for (const auto& tag :
           arrived(json{{"body_b64", platform::base64Encode(file.contents())}}).tags) {
        tags.push_back(tag);
      }
    }
    return tags;
  };
  ASSERT_TRUE(waitUntil([&] {
    return storedTags() == std::vector<std::string>{"a/event", "c/event", "c/attachment"};
  }));
  endpoint_.releaseStalled();
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 2 && storedCount() == 0; }));
  t->sendEnvelope(testing::envelopeOf({"event"}, "d"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  ASSERT_EQ(endpoint_.receivedCount(), 3);
  EXPECT_EQ(arrived(*endpoint_.received(1)).tags, std::vector<std::string>{"a/event"});
  EXPECT_EQ(arrived(*endpoint_.received(2)).tags,
            (std::vector<std::string>{"c/event", "c/attachment"}));
  const auto d = arrived(*endpoint_.received(3));
  EXPECT_EQ(d.tags, std::vector<std::string>{"d/event"});
  EXPECT_EQ(counted(d.clientReport, "cache_overflow", "transaction"), 1u);
  EXPECT_EQ(counted(d.clientReport, "cache_overflow", "error"), 0u)
      << "the envelope in flight was delivered, not lost";
}

TEST_F(TransportTest, ABurstLosesOnlyWhatTheLimitDeletesAndCountsExactlyThat) {
  const auto t = transport();
  constexpr int kBurst = 80;
  for (int i = 0; i < kBurst; ++i) {
    t->sendEnvelope(testing::envelopeOf({"event"}, std::to_string(i)));
  }
  EXPECT_EQ(t->flush(120), RurereFlushResult::success);
  // The counts of the last deletions ride on the next envelope handed in.
  t->sendEnvelope(testing::envelopeOf({"event"}, "last"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);

  std::set<std::string> delivered;
  std::uint64_t reportedLost = 0;
  int duplicates = 0;
  for (int n = 1; n <= endpoint_.receivedCount(); ++n) {
    const auto envelope = arrived(*endpoint_.received(n));
    for (const auto& tag : envelope.tags) {
      if (tag == "last/event") continue;
      duplicates += delivered.insert(tag).second ? 0 : 1;
    }
    reportedLost += counted(envelope.clientReport, "cache_overflow", "error");
  }
  EXPECT_EQ(duplicates, 0);
  EXPECT_GT(reportedLost, 0u) << "the burst outran the sender: the limit deleted some";
  EXPECT_EQ(delivered.size() + reportedLost, static_cast<std::size_t>(kBurst))
      << delivered.size() << " delivered, " << reportedLost << " reported lost";
  // The most recent ones are the ones kept.
  for (int i = kBurst - 30; i < kBurst; ++i) {
    EXPECT_TRUE(delivered.count(std::to_string(i) + "/event")) << i;
  }
  EXPECT_EQ(storedCount(), 0u);
}

TEST_F(TransportTest, FlushReportsAlreadyFlushingAndTimeOutAndStaysUsable) {
  const auto t = transport();
  EXPECT_EQ(t->flush(20), RurereFlushResult::success) << "empty store";

  endpoint_.answer(1, {{"stall", true}});
  t->sendEnvelope(testing::envelopeOf({"event"}, "a"));
  // Two flushes while the send stalls: whichever begins second finds the
  // other flushing and returns at once; the other waits for the send. (The
  // request reaches the server without any flush, so which thread begins
  // first is not known.)
  auto first = std::async(std::launch::async, [t] { return t->flush(30); });
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 1; }));
  auto second = std::async(std::launch::async, [t] { return t->flush(30); });
  const auto ended = [](const std::future<RurereFlushResult>& flush) {
    return flush.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(waitUntil([&] { return ended(first) || ended(second); }));
  endpoint_.releaseStalled();
  EXPECT_EQ((std::multiset<RurereFlushResult>{first.get(), second.get()}),
            (std::multiset<RurereFlushResult>{RurereFlushResult::success,
                                              RurereFlushResult::alreadyFlushing}));

  // A flush that times out leaves the transport able to flush again.
  endpoint_.answer(2, {{"stall", true}});
  endpoint_.holdStalled();
  t->sendEnvelope(testing::envelopeOf({"event"}, "b"));
  ASSERT_TRUE(waitUntil([&] { return endpoint_.receivedCount() == 2; }));
  EXPECT_EQ(t->flush(0.2), RurereFlushResult::timedOut);
  endpoint_.releaseStalled();
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  EXPECT_EQ(storedCount(), 0u);
}

TEST_F(TransportTest, WithoutClientReportsNothingIsCountedOrAppended) {
  options_->sendClientReports = false;
  endpoint_.answer(1, {{"close", true}});
  const auto t = transport();
  t->sendEnvelope(testing::envelopeOf({"event"}, "a"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  t->recordLostEvent(RurereDataCategory::error, RurereDiscardReason::beforeSend);
  t->sendEnvelope(testing::envelopeOf({"event"}, "b"));
  EXPECT_EQ(t->flush(20), RurereFlushResult::success);
  ASSERT_EQ(endpoint_.receivedCount(), 3);
  for (int n = 2; n <= 3; ++n) EXPECT_FALSE(arrived(*endpoint_.received(n)).clientReport);
}

TEST_F(TransportTest, AdapterWrapsEventsAndFeedbackIntoEnvelopes) {
  RurereTransportAdapter adapter({transport()}, options_);
  RurereEvent event(RurereEventLevel::error);
  pexamo::test::writeFile(dir_ / "note.txt", "attached");
  const std::vector<RurereAttachment> attachments = {
      RurereAttachment::initWithPath((dir_ / "note.txt").string())};
  const auto session = RurereSession::initWithReleaseName("app@1", "did");
  adapter.sendEvent(event, *session, nullptr, attachments);
  adapter.sendUserFeedback(RurereUserFeedback(event.eventId));
  adapter.flush(20);
  ASSERT_EQ(endpoint_.receivedCount(), 2);
  const auto first = receivedEnvelope(*endpoint_.received(1));
  ASSERT_TRUE(first);
  std::vector<std::string> types;
  for (const auto& item : first->items()) types.push_back(item->header()->type());
  EXPECT_EQ(types, (std::vector<std::string>{"event", "attachment", "session"}));
  EXPECT_EQ(first->header()->eventId(), event.eventId);
  const auto second = receivedEnvelope(*endpoint_.received(2));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->items().size(), 1u);
  EXPECT_EQ(second->items()[0]->header()->type(), "user_report");
}

// MARK: reachability

class ConnectivityLog final : public RurereReachabilityObserver {
 public:
  void connectivityChanged(bool connected, const std::string& type) override {
    const std::lock_guard lock(mutex_);
    changes_.emplace_back(connected, type);
  }
  std::vector<std::pair<bool, std::string>> changes() const {
    const std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<bool, std::string>> changes_;
};

TEST(RurereReachabilityTest, ReportsOnlyChangesOfTheReachableBit) {
  RurereReachability reachability;
  const auto observer = std::make_shared<ConnectivityLog>();
  reachability.addObserver(observer);
  reachability.addObserver(observer);
  EXPECT_EQ(reachability.observerCount(), 1u);
  // The watcher reports the current state first, whatever it is.
  ASSERT_TRUE(waitUntil([&] { return observer->changes().size() == 1; }));
  const bool now = observer->changes()[0].first;
  EXPECT_EQ(observer->changes()[0].second, now ? "wifi" : "none");

  const std::uint32_t same = now ? kRurereReachabilityFlagReachable : 0;
  const std::uint32_t other = now ? 0 : kRurereReachabilityFlagReachable;
  RurereConnectivityCallback(same | 0x4);  // another bit only: not reported
  RurereConnectivityCallback(other);
  RurereConnectivityCallback(other | 0x10000);
  auto changes = observer->changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1], std::make_pair(!now, std::string(!now ? "wifi" : "none")));

  // After the last observer goes, the next first observer hears the state again.
  reachability.removeObserver(observer.get());
  EXPECT_EQ(reachability.observerCount(), 0u);
  const auto again = std::make_shared<ConnectivityLog>();
  reachability.addObserver(again);
  ASSERT_TRUE(waitUntil([&] { return again->changes().size() == 1; }));
  reachability.removeAllObservers();
  EXPECT_EQ(observer->changes().size(), 2u);
}

TEST(RurereReachabilityTest, ObserversThatGoAwayDropOut) {
  RurereReachability reachability;
  auto observer = std::make_shared<ConnectivityLog>();
  reachability.addObserver(observer);
  ASSERT_TRUE(waitUntil([&] { return observer->changes().size() == 1; }));
  observer.reset();
  EXPECT_EQ(reachability.observerCount(), 0u);
  RurereConnectivityCallback(0);
  RurereConnectivityCallback(kRurereReachabilityFlagReachable);
  reachability.removeAllObservers();
}

}  // namespace
}  // namespace rurere
