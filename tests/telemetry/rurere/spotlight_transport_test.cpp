// The local mirror transport against the reporting-endpoint stand-in on
// loopback: which items are mirrored, with which headers, to which path, and
// what a bad URL or a failed request does.
#include "telemetry/rurere/transport/spotlight_transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/request_manager.h"
#include "telemetry/rurere/transport/serialization.h"
#include "telemetry/rurere/transport/url_request_builder.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

using nlohmann::json;
using pexamo::test::waitUntil;

// The item types of the envelope a request carried, in order, and the event
// id of its header.
std::vector<std::string> receivedTypes(const json& record, std::string* eventId = nullptr) {
  // Without a newline, find() gives npos and the substr below takes the whole body, so a lone
  // header is still parsed. Parsing has exceptions switched off, and broken JSON yields a
  // discarded value to test for.
  const auto body = testing::ReportingEndpoint::body(record);
  const auto headerEnd = body.find('\n');
  const auto header = json::parse(body.substr(0, headerEnd), nullptr, false);
  if (header.is_discarded()) return {"<unreadable header>"};
  if (eventId) *eventId = header.value("event_id", "");
  // A header alone, with or without its line end, is an envelope without items.
  if (headerEnd == std::string::npos || headerEnd + 1 == body.size()) return {};
  const auto envelope = RurereSerialization::envelopeWithData(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  // The failure markers are ordinary list entries, so a comparison fails with a readable reason
  // and a broken body cannot pass for an envelope without items.
  if (!envelope) return {"<unreadable>"};
  std::vector<std::string> types;
  for (const auto& item : envelope->items()) types.push_back(item->header()->type());
  return types;
}

class SpotlightTransport : public ::testing::Test {
 protected:
  // The DSN points at the endpoint in all tests, but the mirror's target comes from the given URL
  // alone. That lets a test pass a bad URL while the rest of the options stay valid.
  std::shared_ptr<RurereSpotlightTransport> make(const std::string& url) {
    auto options = testing::optionsFor(dir_.path(), endpoint_.dsn());
    options->setEnableSpotlight(true);
    options->spotlightUrl = url;
    return std::make_shared<RurereSpotlightTransport>(
        options, requestManager_, std::make_shared<RurereNSURLRequestBuilder>(),
        std::make_shared<RurereDispatchQueueWrapper>());
  }
  std::string streamURL() const {
    return "http://127.0.0.1:" + std::to_string(endpoint_.port()) + "/stream";
  }
  // Waits for at least this many requests, so it cannot notice one too many. Tests that need an
  // exact number compare receivedCount() afterwards.
  bool arrived(int count) {
    return waitUntil([&] { return endpoint_.receivedCount() >= count; });
  }

  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-mirror"};
  testing::ReportingEndpoint endpoint_;
  // Declared last, and so destroyed first: the request manager is released while the endpoint, the
  // folder and the log are still there.
  std::shared_ptr<RurereQueueableRequestManager> requestManager_ =
      std::make_shared<RurereQueueableRequestManager>(
          platform::URLSession::make(platform::URLSessionConfiguration::ephemeral()));
};

TEST_F(SpotlightTransport, MirrorsOnlyEventsAndTransactionsWithoutAuthentication) {
  struct Case {
    std::vector<std::string> sent;
    std::vector<std::string> mirrored;
  };
  const std::vector<Case> cases = {
      {{"event", "session", "transaction", "attachment", "client_report"},
       {"event", "transaction"}},
      {{"transaction"}, {"transaction"}},
      // An envelope with nothing to mirror still goes out as its header alone.
      {{"session"}, {}},
  };
  // One transport serves all the cases, so n counts requests across the whole loop and also picks
  // the matching record.
  const auto transport = make(streamURL());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sent));
    const auto envelope = testing::envelopeOf(c.sent);
    transport->sendEnvelope(envelope);
    ++n;
    // The wait has to succeed before the record is fetched, because the result of received(n) is
    // dereferenced unconditionally.
    ASSERT_TRUE(arrived(n));
    const auto record = *endpoint_.received(n);
    EXPECT_EQ(record.at("method"), "POST");
    EXPECT_EQ(record.at("path"), "/stream");
    EXPECT_TRUE(record.at("gzip_ok").get<bool>());
    EXPECT_FALSE(record.at("headers").contains("X-Rurere-Auth"));
    EXPECT_EQ(record.at("headers").value("Content-Encoding", ""), "gzip");
    std::string eventId;
    EXPECT_EQ(receivedTypes(record, &eventId), c.mirrored);
    EXPECT_EQ(eventId, envelope->header()->eventId()->rurereIdString()) << "the header is kept";
  }
  EXPECT_EQ(transport->flush(0.0), RurereFlushResult::success);
}

TEST_F(SpotlightTransport, AnUnusableURLWarnsForEveryEnvelopeAndSendsNothing) {
  // The list covers an empty string, plain text, a path without scheme or host, and a scheme
  // without a host.
  for (const std::string url : {"", "not a url", "/stream", "http://"}) {
    SCOPED_TRACE(url);
    // The log is emptied for each URL, otherwise warnings from the previous round would add to the
    // count.
    env_.log->clear();
    const auto transport = make(url);
    EXPECT_FALSE(transport->apiURL().has_value());
    transport->sendEnvelope(testing::envelopeOf({"event"}));
    transport->sendEnvelope(testing::envelopeOf({"event"}));
    int warnings = 0;
    for (const auto& line : env_.log->lines()) {
      if (line.find("[warning]") != std::string::npos &&
          line.find("Malformed Zarerovuz URL passed from the options. Not sending envelope to "
                    "Zarerovuz with URL:" +
                    url) != std::string::npos) {
        ++warnings;
      }
    }
    // Two envelopes must give two warnings: the transport repeats the message per envelope instead
    // of warning once.
    EXPECT_EQ(warnings, 2);
  }
  // A good envelope afterwards is the first and only one the endpoint sees.
  make(streamURL())->sendEnvelope(testing::envelopeOf({"event"}));
  ASSERT_TRUE(arrived(1));
  // The eight envelopes handed in above, two for each of four URLs, must have caused no request at
  // all for the count to be 1.
  EXPECT_EQ(endpoint_.receivedCount(), 1);
}

TEST_F(SpotlightTransport, AFailedRequestIsLoggedAndNothingElseHappens) {
  // Request 1 is set up before anything is sent, so that its connection is closed instead of being
  // answered.
  endpoint_.answer(1, json{{"close", true}});
  const auto transport = make(streamURL());
  transport->sendEnvelope(testing::envelopeOf({"event"}));
  // Waiting for the error here fixes the order: the first request has definitely failed before the
  // second envelope is handed over.
  EXPECT_TRUE(waitUntil([&] { return env_.log->contains("Error while performing request"); }));
  // No retry: the next envelope is the second request, and the first is not sent again.
  transport->sendEnvelope(testing::envelopeOf({"transaction"}));
  ASSERT_TRUE(arrived(2));
  // Once the request manager is ready again nothing is pending, so the final count of 2 would
  // reveal a repeated request.
  EXPECT_TRUE(waitUntil([&] { return requestManager_->isReady(); }));
  EXPECT_EQ(receivedTypes(*endpoint_.received(2)), std::vector<std::string>{"transaction"});
  EXPECT_EQ(endpoint_.receivedCount(), 2);
}

TEST_F(SpotlightTransport, TheFactoryAddsTheMirrorOnlyWhenSwitchedOn) {
  for (const bool on : {false, true}) {
    // Each setting gets its own folder, so the stores of the two rounds do not mix. No mirror URL
    // is set here, which means the address checked at the end is the default one.
    auto options = testing::optionsFor(dir_.path() / (on ? "on" : "off"), endpoint_.dsn());
    options->setEnableSpotlight(on);
    const auto store = RurereFileManager::initWithOptions(*options, nullptr, env_.clock);
    const auto transports = RurereTransportFactory::initTransports(options, store, env_.clock);
    // The HTTP transport comes first in both cases, and the mirror is added behind it instead of
    // replacing it.
    ASSERT_EQ(transports.size(), on ? 2u : 1u);
    EXPECT_NE(std::dynamic_pointer_cast<RurereHttpTransport>(transports[0]), nullptr);
    if (on) {
      const auto mirror = std::dynamic_pointer_cast<RurereSpotlightTransport>(transports[1]);
      ASSERT_NE(mirror, nullptr);
      ASSERT_TRUE(mirror->apiURL().has_value());
      EXPECT_EQ(mirror->apiURL()->absoluteString(), "http://localhost:8969/stream");
    }
  }
}

}  // namespace
}  // namespace rurere
