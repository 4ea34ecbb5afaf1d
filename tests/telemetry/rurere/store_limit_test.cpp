// The store's envelope limit while an envelope is being sent, and what the
// ingestion service is told was lost when the limit deletes envelopes: on
// real files, against the reporting-endpoint stand-in on loopback (answering
// slowly, or not listening at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/client_report.h"
#include "telemetry/rurere/transport/http_transport.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/run_shares.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The .invalid top-level domain is reserved and never resolves. The tests using this DSN exercise
// the store without a transport, so the DSN only has to be well formed.
constexpr const char* kStoreDsn = "https://0123456789abcdef0123456789abcdef@example.invalid/42";

// Records what the store reports when it deletes envelopes, keeping lost items apart from counts
// handed back out of client reports. One mutex guards both lists, so callbacks may arrive on a
// different thread from the one reading the results.
class RecordingStoreDelegate final : public RurereFileManagerDelegate {
 public:
  void envelopeItemDeleted(RurereDataCategory category) override {
    const std::lock_guard lock(mutex_);
    deleted_.push_back(category);
  }
  void clientReportDeleted(const std::vector<RurereDiscardedEvent>& events) override {
    const std::lock_guard lock(mutex_);
    for (const auto& event : events) {
      // Flattens an event to text such as "cache_overflow/error=3", so that expectations can be
      // written as plain strings and failures are readable.
      handedBack_.push_back(discard_reason_name(event.reason()) + "/" +
                            data_category_name(event.category()) + "=" +
                            std::to_string(event.quantity()));
    }
  }
  // Returns a copy made under the lock, so the caller can compare it while further callbacks
  // arrive.
  std::vector<RurereDataCategory> deleted() const {
    const std::lock_guard lock(mutex_);
    return deleted_;
  }
  std::vector<std::string> handedBack() const {
    const std::lock_guard lock(mutex_);
    return handedBack_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RurereDataCategory> deleted_;
  std::vector<std::string> handedBack_;
};

// Also used for the request bodies the endpoint received, since a stored file and a sent body have
// the same format. The result is null when the bytes cannot be parsed, and callers check for that.
std::shared_ptr<RurereEnvelope> parseStoredEnvelope(const std::string& bytes) {
  return RurereSerialization::envelopeWithData(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The sessions an envelope carries, in order.
std::vector<std::shared_ptr<RurereSession>> sessionsOf(const RurereEnvelope& envelope) {
  std::vector<std::shared_ptr<RurereSession>> sessions;
  for (const auto& item : envelope.items()) {
    if (item->header()->type() != "session") continue;
    // A session item whose payload cannot be read is skipped without a failure, so callers check
    // the number of sessions or that there are some.
    if (auto session = RurereSerialization::sessionWithData(item->data())) {
      sessions.push_back(std::move(session));
    }
  }
  return sessions;
}

// Takes the payload as raw text, which lets a test store a report that is not valid JSON.
std::shared_ptr<const RurereEnvelopeItem> clientReportItem(const std::string& payload) {
  return testing::itemOf("client_report", payload);
}

// MARK: the store alone

class StoreLimitTest : public ::testing::Test {
 protected:
  // The delegate is attached once the store exists, and it is the fixture's own, so a test can
  // read the recorded deletions directly from delegate_.
  std::shared_ptr<RurereFileManager> makeStore(std::uint64_t maxCacheItems) {
    auto options = testing::optionsFor(dir_.path(), kStoreDsn);
    options->maxCacheItems = maxCacheItems;
    auto store = RurereFileManager::initWithOptions(*options, nullptr, env_.clock);
    store->setDelegate(delegate_);
    return store;
  }

  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-store-limit"};
  std::shared_ptr<RecordingStoreDelegate> delegate_ = std::make_shared<RecordingStoreDelegate>();
};

TEST_F(StoreLimitTest, TheLimitHoldsAgainAsSoonAsTheEnvelopeInFlightIsKept) {
  const auto store = makeStore(2);
  const auto session = RurereSession::initWithReleaseName("app@1", "did");
  // The starting point of the scenario: a new session carries the init flag, and its ended copy,
  // checked below, holds no flag at all. If the flag later turns up in the ended update, the store
  // must have put it there.
  ASSERT_EQ(session->flagInit(), std::optional<bool>(true));
  const auto exited = session->copy();
  exited->endSessionExitedWithTimestamp(env_.clock->date());
  ASSERT_FALSE(exited->flagInit());
  RurereEvent event(RurereEventLevel::info);

  const auto first = store->storeEnvelope(RurereEnvelope(
      RurereEnvelopeHeader::initWithId(event.eventId),
      {RurereEnvelopeItem::initWithEvent(event), RurereEnvelopeItem::initWithSession(*session)}));
  // Taking the oldest envelope also marks it as in flight, which exempts it from the limit until
  // setEnvelopeInFlight() withdraws the mark.
  const auto taken = store->takeOldestEnvelopeForSending();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->path(), first);
  // This and the next envelope bring the store to three files with a limit of two. The oldest is
  // the one being sent, and neither of the newer ones is deleted in its place.
  store->storeEnvelope(*testing::envelopeOf({"event"}, "message"));
  const auto last = store->storeEnvelope(*RurereEnvelope::initWithSession(*exited));
  // Never deleted under its sender: three files while it is in flight.
  EXPECT_EQ(store->getAllEnvelopes().size(), 3u);
  EXPECT_TRUE(delegate_->deleted().empty());

  // The send ended without deleting it (no answer): the limit applies again,
  // and the session's init flag moves to its next stored update.
  store->setEnvelopeInFlight(first, false);
  // Withdrawing the mark applies the limit at once, without waiting for another envelope to be
  // stored.
  EXPECT_FALSE(fs::exists(first));
  ASSERT_EQ(store->getAllEnvelopes().size(), 2u);
  EXPECT_EQ(delegate_->deleted(), std::vector{RurereDataCategory::error})
      << "the session item moved on; only the event is lost";
  // The newest file is read back from disk, because the store had to rewrite it: same session id
  // and exited status as before, but now with the init flag.
  const auto rewritten = parseStoredEnvelope(pexamo::test::readFile(last));
  ASSERT_TRUE(rewritten);
  const auto sessions = sessionsOf(*rewritten);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->sessionId(), session->sessionId());
  EXPECT_EQ(sessions[0]->flagInit(), std::optional<bool>(true));
  EXPECT_EQ(sessions[0]->status(), RurereSessionState::exited);

  // Ending an exemption that is not there changes nothing.
  store->setEnvelopeInFlight(first, false);
  EXPECT_EQ(store->getAllEnvelopes().size(), 2u);
  EXPECT_EQ(delegate_->deleted().size(), 1u);
}

// An envelope with an event and a client report is pushed out by a newer one. Readable counts must
// come back through the delegate, so that they can be reported again, while the event counts as
// lost in all four cases.
TEST_F(StoreLimitTest, ADeletedClientReportHandsItsCountsBack) {
  struct Case {
    std::string name;
    std::string report;
    std::vector<std::string> handedBack;
    std::vector<RurereDataCategory> deleted;
  };
  // In the second case only the sample_rate entry survives. The others are dropped for an unknown
  // reason, a quantity of 0, -4 or 1.5, a numeric category, or not being an object. One usable
  // count is enough for the report itself not to be listed as lost, unlike in the last two cases,
  // where defaultCategory appears as well.
  const std::vector<Case> cases = {
      {"a report",
       R"({"timestamp":1714979289.1,"discarded_events":[)"
       R"({"reason":"cache_overflow","category":"error","quantity":3},)"
       R"({"reason":"network_error","category":"attachment","quantity":1}]})",
       {"cache_overflow/error=3", "network_error/attachment=1"},
       {RurereDataCategory::error}},
      {"a report whose counts are partly unreadable",
       R"({"timestamp":1,"discarded_events":[{"reason":"sample_rate","category":"transaction",)"
       R"("quantity":2},{"reason":"no_such_reason","category":"error","quantity":1},)"
       R"({"reason":"before_send","category":"error","quantity":0},)"
       R"({"reason":"before_send","category":"error","quantity":-4},)"
       R"({"reason":"before_send","category":"error","quantity":1.5},)"
       R"({"reason":"before_send","category":7,"quantity":1},"x"]})",
       {"sample_rate/transaction=2"},
       {RurereDataCategory::error}},
      // Nothing can be handed back: the report itself is what was lost.
      {"an unreadable report",
       "not json",
       {},
       {RurereDataCategory::error, RurereDataCategory::defaultCategory}},
      {"a report without counts",
       R"({"timestamp":1})",
       {},
       {RurereDataCategory::error, RurereDataCategory::defaultCategory}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and delegate for each case keep envelopes and recorded deletions from
    // carrying over.
    pexamo::test::TempDir dir("rurere-store-report");
    auto options = testing::optionsFor(dir.path(), kStoreDsn);
    // With room for a single envelope, storing the second one below is what deletes the first.
    options->maxCacheItems = 1;
    const auto store = RurereFileManager::initWithOptions(*options, nullptr, env_.clock);
    const auto delegate = std::make_shared<RecordingStoreDelegate>();
    store->setDelegate(delegate);
    auto items = testing::envelopeOf({"event"}, "with-report")->items();
    // The report is added behind the event, and the expected categories follow that item order:
    // error first, then defaultCategory.
    items.push_back(clientReportItem(c.report));
    store->storeEnvelope(RurereEnvelope(RurereEnvelopeHeader::initWithId(RurereId()), items));
    store->storeEnvelope(*testing::envelopeOf({"event"}, "newer"));
    EXPECT_EQ(store->getAllEnvelopes().size(), 1u);
    EXPECT_EQ(delegate->handedBack(), c.handedBack);
    EXPECT_EQ(delegate->deleted(), c.deleted);
  }
}

// MARK: the transport against a slow service

// The quantities of all client reports in the records by "reason/category",
// and the tags of the other items, in arrival order.
struct Tally {
  std::vector<std::string> tags;
  std::map<std::string, std::uint64_t> reported;
};

// Both ends of the range are included, and requests are numbered from 1. A range that starts after
// earlier requests leaves those out of the result.
Tally tally(const testing::ReportingEndpoint& endpoint, int from, int to) {
  Tally result;
  for (int n = from; n <= to; ++n) {
    const auto envelope =
        parseStoredEnvelope(testing::ReportingEndpoint::body(*endpoint.received(n)));
    if (!envelope) {
      // A non-fatal failure with continue is used because GoogleTest's fatal assertions return
      // without a value and so cannot be used in a function that returns one.
      ADD_FAILURE() << "request " << n << " carried no envelope";
      continue;
    }
    for (const auto& item : envelope->items()) {
      const auto payload = json::parse(item->data().begin(), item->data().end(), nullptr, false);
      if (item->header()->type() == "client_report") {
        for (const auto& entry : payload.at("discarded_events")) {
          // Counts for the same key add up over all reports: 3 in one and 2 in another give 5. A
          // count reported twice would therefore make the total too high.
          result.reported[entry.at("reason").get<std::string>() + "/" +
                          entry.at("category").get<std::string>()] +=
              entry.at("quantity").get<std::uint64_t>();
        }
      } else {
        // An item without a tag shows up as "?", so it still counts as delivered instead of
        // vanishing.
        result.tags.push_back(payload.value("tag", "?"));
      }
    }
  }
  return result;
}

// The ten runs are divided among five test parameters, so a test runner can execute the shares
// separately.
constexpr int kBurstRuns = 10;
constexpr int kBurstShares = 5;

class StoreLimitTransportRuns : public ::testing::TestWithParam<int> {};

TEST_P(StoreLimitTransportRuns, WhatTheServiceIsToldWasLostIsWhatTheLimitDeleted) {
  testing::ClockAndLog env;
  // The endpoint lives through all runs of a share and its request count keeps growing, which is
  // why each run works out its own first request number below.
  const testing::ReportingEndpoint endpoint;
  constexpr int kBurst = 80;
  for (const int run : pexamo::test::runsOfShare(kBurstRuns, kBurstShares, GetParam())) {
    // Half the runs hand each envelope in only once the one before is
    // stored, so that the counts of each deletion ride on an envelope the
    // limit deletes in turn; the others hand all in at once.
    const bool paced = run % 2 == 0;
    SCOPED_TRACE("run " + std::to_string(run) + (paced ? " (paced)" : " (all at once)"));
    pexamo::test::TempDir dir("rurere-burst");
    auto options = testing::optionsFor(dir.path(), endpoint.dsn());
    // The limit is far below the burst of 80, so the store has to overflow while the first answer
    // is held back.
    options->maxCacheItems = 30;
    const auto store = RurereFileManager::initWithOptions(*options, nullptr, env.clock);
    ASSERT_TRUE(store);
    // Wired as the transport factory does; only the pause between stored
    // envelopes is shorter, to keep the runs quick.
    const auto rateLimits = std::make_shared<RurereDefaultRateLimits>(
        RurereRetryAfterHeaderParser(RurereHttpDateParser{}, env.clock),
        RurereRateLimitParser(env.clock), env.clock);
    RurereHttpTransport::Collaborators collaborators;
    collaborators.options = options;
    collaborators.cachedEnvelopeSendDelay = 0.01;
    collaborators.fileManager = store;
    collaborators.requestManager = std::make_shared<RurereQueueableRequestManager>(
        platform::URLSession::make(platform::URLSessionConfiguration::ephemeral()));
    collaborators.requestBuilder = std::make_shared<RurereNSURLRequestBuilder>();
    // The transport and the envelope filter get the same rate limits object, so that both work
    // from one state.
    collaborators.rateLimits = rateLimits;
    collaborators.envelopeRateLimit = std::make_shared<RurereEnvelopeRateLimit>(rateLimits);
    collaborators.dispatchQueueWrapper = std::make_shared<RurereDispatchQueueWrapper>(
        "rurere-http-transport", platform::dispatch::QueueKind::serial);
    collaborators.dateProvider = env.clock;
    // Kept aside before the collaborators are moved into the transport, because the test uses the
    // same queue to wait for work to finish.
    const auto queue = collaborators.dispatchQueueWrapper;
    const auto transport = RurereHttpTransport::make(std::move(collaborators));

    // The service holds its answer to the first envelope until the whole
    // burst is in: the store fills up behind it.
    const int first = endpoint.receivedCount() + 1;
    // Holding is switched on before the first envelope is handed in. Otherwise the answer could go
    // out before the store has filled up.
    endpoint.holdStalled();
    endpoint.answer(first, {{"stall", true}});
    for (int i = 0; i < kBurst; ++i) {
      // The index serves as the envelope's tag, which is how delivered envelopes are later told
      // apart and duplicates found.
      transport->sendEnvelope(testing::envelopeOf({"event"}, std::to_string(i)));
      // The queue is serial, so an empty synchronous block returns only after the work queued
      // before it is done. In a paced run the envelope is thus handled before the next one is
      // created.
      if (paced) queue->dispatchSync([] {});
    }
    // The same barrier for the whole burst: the runs that hand in everything at once have nothing
    // else that waits for the queue.
    queue->dispatchSync([] {});
    // The first request must really have reached the service before the hold is lifted, or the run
    // would not test a store that fills up behind a pending send.
    ASSERT_TRUE(pexamo::test::waitUntil([&] { return endpoint.receivedCount() >= first; }));
    endpoint.releaseStalled();
    ASSERT_EQ(transport->flush(60), RurereFlushResult::success);
    // The counts of the last deletions ride on the next envelope handed in.
    transport->sendEnvelope(testing::envelopeOf({"event"}, "last"));
    ASSERT_EQ(transport->flush(20), RurereFlushResult::success);
    // An empty store means that each envelope was either delivered or deleted, which the
    // subtraction below relies on.
    EXPECT_TRUE(store->getAllEnvelopes().empty());

    const auto result = tally(endpoint, first, endpoint.receivedCount());
    std::set<std::string> delivered;
    int duplicates = 0;
    for (const auto& tag : result.tags) {
      if (tag == "last") continue;
      // insert() reports false for a tag already in the set, and that adds one duplicate.
      duplicates += delivered.insert(tag).second ? 0 : 1;
    }
    EXPECT_EQ(duplicates, 0);
    // Whatever was not delivered must have been deleted. If 31 of the 80 arrive, for example, 49
    // were deleted and the reports have to add up to exactly 49.
    const auto deleted = static_cast<std::uint64_t>(kBurst) - delivered.size();
    EXPECT_GT(deleted, 0u) << "the burst outran the service: the limit deleted some";
    // Each deleted envelope held one message: that is all that was lost. A
    // deleted client report is not a loss of its own; its counts are.
    const std::map<std::string, std::uint64_t> lost = {{"cache_overflow/error", deleted}};
    // The whole map is compared, so a count under any other reason or category fails as well, not
    // just a wrong total.
    EXPECT_EQ(result.reported, lost) << delivered.size() << " delivered";
  }
}

// Range() leaves out its upper end, so the parameters are 0 to 4, one for each share.
INSTANTIATE_TEST_SUITE_P(Shares, StoreLimitTransportRuns, ::testing::Range(0, kBurstShares));

// MARK: the SDK, offline and then online

class OfflineStartTest : public ::testing::Test {
 protected:
  // The SDK is global to the process. Closing it here also covers a test that a fatal assertion
  // ended early, so the next one does not start with it still running.
  void TearDown() override { RurereSDK::close(); }

  static void start(const std::string& dsn, const std::string& cache) {
    RurereSDK::startWithConfigureOptions([&](RurereOptions& options) {
      options.setDsn(dsn);
      options.cacheDirectoryPath = cache;
      options.releaseName = "offline@1";
      options.setIntegrations({});
      // A start, a message and an end are captured while offline, which is more than two envelopes
      // can hold, so the limit has to act in each run.
      options.maxCacheItems = 2;
      options.shutdownTimeInterval = 10.0;
    });
  }

  // The stored envelopes, each as its item types (sessions with their
  // status and init flag), in name order.
  static std::vector<std::string> envelopeFiles(const fs::path& cache, const std::string& dsn) {
    // The folder name comes from the DSN's hash. Both starts must use the same DSN, including the
    // port, or the second would look in a different folder.
    const auto folder =
        cache / "do.vododi" / RurereDsn::initWithString(dsn)->getHash() / "envelopes";
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code passed in, a folder that does not exist gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with(".")) names.push_back(name);
    }
    // A directory iterator returns entries in no particular order, so the names are sorted to make
    // the description stable.
    std::sort(names.begin(), names.end());
    std::vector<std::string> described;
    for (const auto& name : names) {
      std::string text = name.substr(0, 24) + ":";
      // A file that cannot be parsed is still listed, with its shortened name alone, so it counts
      // towards the limit.
      if (const auto envelope = parseStoredEnvelope(pexamo::test::readFile(folder / name))) {
        for (const auto& item : envelope->items()) text += " " + item->header()->type();
        for (const auto& session : sessionsOf(*envelope)) {
          text += session->flagInit() ? "(init)" : "";
          text += session->status() == RurereSessionState::exited ? "(exited)" : "";
        }
      }
      described.push_back(text);
    }
    return described;
  }
};

constexpr int kOfflineRuns = 20;
constexpr int kOfflineShares = 4;

// The base class already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class OfflineStartRuns : public OfflineStartTest, public ::testing::WithParamInterface<int> {};

TEST_P(OfflineStartRuns, TheStoreKeepsItsLimitAndTheNextStartSendsTheSessionInitFirst) {
  // Nothing listens on the port while the SDK runs offline; the stand-in
  // takes the same port (and so the same DSN and store folder) for the next
  // start.
  const std::uint16_t port = pexamo::test::pickFreePort();
  for (const int run : pexamo::test::runsOfShare(kOfflineRuns, kOfflineShares, GetParam())) {
    SCOPED_TRACE("run " + std::to_string(run));
    pexamo::test::TempDir cache("rurere-offline");
    const std::string dsn =
        "http://" + std::string(testing::kPublicKey) + "@127.0.0.1:" + std::to_string(port) + "/42";
    // The offline part makes sense only if nothing answers on the port. From the second run on,
    // this also checks that the previous run's endpoint has let go of it.
    ASSERT_FALSE(pexamo::test::acceptsConnections(port));
    start(dsn, cache.path().string());
    ASSERT_TRUE(RurereSDK::isEnabled());
    RurereSDK::startSession();
    RurereSDK::captureMessage("offline message");
    RurereSDK::endSession();
    RurereSDK::flush(10.0);
    RurereSDK::close();
    // Read after close(), when the SDK has finished with the folder. The description is passed to
    // the message so that a failure shows which envelopes were kept.
    const auto left = envelopeFiles(cache.path(), dsn);
    EXPECT_LE(left.size(), 2u) << ::testing::PrintToString(left);

    // The endpoint appears only now, between the two starts, and is destroyed at the end of the
    // iteration, which frees the port for the next run.
    const testing::ReportingEndpoint endpoint(port);
    // The second start captures nothing itself: what the endpoint receives is what the first one
    // left in the store.
    start(dsn, cache.path().string());
    RurereSDK::flush(10.0);
    RurereSDK::close();
    std::vector<std::shared_ptr<RurereSession>> sessions;
    bool message = false;
    // The endpoint is new in each run, so its requests count from 1 and the loop covers all of
    // them.
    for (int n = 1; n <= endpoint.receivedCount(); ++n) {
      const auto envelope =
          parseStoredEnvelope(testing::ReportingEndpoint::body(*endpoint.received(n)));
      ASSERT_TRUE(envelope);
      // Sessions are appended in arrival order, so front() and back() below are the first and last
      // updates the service saw.
      for (auto& session : sessionsOf(*envelope)) sessions.push_back(std::move(session));
      for (const auto& item : envelope->items()) message |= item->header()->type() == "event";
    }
    EXPECT_TRUE(message) << "the message was among the newest two envelopes";
    ASSERT_FALSE(sessions.empty());
    // The envelope that started the session may have been deleted by the limit. The flag must then
    // have moved to a later update, or the service would get an update for a session it never saw
    // begin.
    EXPECT_EQ(sessions.front()->flagInit(), std::optional<bool>(true))
        << "the first session update the service sees starts the session";
    EXPECT_EQ(sessions.back()->status(), RurereSessionState::exited);
    for (const auto& session : sessions) {
      // One id throughout shows that the second start did not add a session of its own.
      EXPECT_EQ(session->sessionId(), sessions.front()->sessionId());
    }
    // After the second run of the SDK the folder must be empty: the stored envelopes were sent and
    // then removed.
    EXPECT_EQ(envelopeFiles(cache.path(), dsn), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Shares, OfflineStartRuns, ::testing::Range(0, kOfflineShares));

}  // namespace
}  // namespace rurere
