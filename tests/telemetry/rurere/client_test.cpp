// The client's event pipeline: sampling, release data, processors and
// beforeSend, and what reaches the transport or is counted as lost.
#include "telemetry/rurere/client/client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/replay_event.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/threads/binary_image_cache.h"
#include "telemetry/rurere/transport/replay_recording.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/hub_test_support.h"

namespace rurere {
namespace {

using testing::ClientRig;
using Lost = std::vector<std::pair<RurereDataCategory, RurereDiscardReason>>;

// All but the two error-builder tests construct a ClientRig over a temporary cache directory,
// change its options, and pass an event, envelope, session or feedback to its client. What went
// out is then read back from the rig's transport as envelopes, item types or lost pairs, while
// some tests stop at prepareEvent and look at the event itself. errorEvent returns a new object
// per call because tests set fields on it before handing it over. Event processors, the image
// cache and the crashed-last-run flag live outside the rig, so tests that touch them put them back
// for the next one.
std::shared_ptr<RurereEvent> errorEvent() {
  return std::make_shared<RurereEvent>(RurereEventLevel::error);
}

TEST(ClientTest, SamplingDropsErrorsWhenTheDrawIsAboveTheRate) {
  struct Case {
    // No value means that no rate was set, which differs from 0.0: the event goes out even with a
    // draw of 0.99.
    std::optional<double> rate;
    double draw;
    std::string type;
    bool sent;
  };
  const Case cases[] = {
      {0.0, 0.5, "", false},           {0.0, 0.0, "", true},
      {1.0, 0.999, "", true},          {0.25, 0.25, "", true},
      {0.25, 0.2501, "", false},       {std::nullopt, 0.99, "", true},
      {0.0, 0.5, "transaction", true}, {0.0, 0.5, "replay_video", true},
  };
  for (const auto& c : cases) {
    // An unset rate is traced as -1, so that a failure there cannot be mistaken for the 0.0 cases.
    SCOPED_TRACE(std::to_string(c.rate.value_or(-1)) + " " + std::to_string(c.draw) + " " + c.type);
    pexamo::test::TempDir cache("client-sampling");
    ClientRig rig(cache.path(), c.draw);
    rig.options->setSampleRate(c.rate);
    auto event = errorEvent();
    // An empty type in the table leaves the event's own type untouched, which makes it an ordinary
    // error.
    if (!c.type.empty()) event->type = c.type;
    const auto id = rig.client->captureEvent(event, std::make_shared<RurereScope>());
    // Callers learn of a drop through the empty id, so the id and the transport have to agree in
    // each case.
    EXPECT_EQ(id == RurereId::empty(), !c.sent);
    EXPECT_EQ(rig.transport->envelopes().size(), c.sent ? 1u : 0u);
    // The whole list is compared, so a drop counted twice, or a sent event counted as lost, fails
    // as well.
    const Lost expected =
        c.sent ? Lost{} : Lost{{RurereDataCategory::error, RurereDiscardReason::sampleRate}};
    EXPECT_EQ(rig.transport->lost(), expected);
  }
}

// Each case drops one event at one of two stages, and the loss must carry the category of the
// event's type and the reason of the stage that dropped it.
TEST(ClientTest, BeforeSendAndProcessorsDropAndCountByCategory) {
  struct Case {
    bool transaction;
    bool dropInProcessor;
    RurereDataCategory category;
    RurereDiscardReason reason;
  };
  const Case cases[] = {
      {false, false, RurereDataCategory::error, RurereDiscardReason::beforeSend},
      {true, false, RurereDataCategory::transaction, RurereDiscardReason::beforeSend},
      {false, true, RurereDataCategory::error, RurereDiscardReason::eventProcessor},
      {true, true, RurereDataCategory::transaction, RurereDiscardReason::eventProcessor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.transaction) + std::to_string(c.dropInProcessor));
    pexamo::test::TempDir cache("client-drop");
    ClientRig rig(cache.path());
    int beforeSendCalls = 0;
    // A null return is how beforeSend drops an event; the counter shows whether the pipeline got
    // this far.
    rig.options->beforeSend = [&](std::shared_ptr<RurereEvent>) -> std::shared_ptr<RurereEvent> {
      ++beforeSendCalls;
      return nullptr;
    };
    if (c.dropInProcessor) {
      // The processor is registered in a shared registry and not in the rig, so it would see
      // events of other clients too.
      RurereGlobalEventProcessor::shared().addEventProcessor(
          [](std::shared_ptr<RurereEvent>) { return std::shared_ptr<RurereEvent>(); });
    }
    auto event = errorEvent();
    if (c.transaction) event->type = "transaction";
    EXPECT_EQ(rig.client->captureEvent(event, nullptr), RurereId::empty());
    // Without this the dropping processor would outlive the rig and swallow the events of later
    // tests in the same process.
    RurereGlobalEventProcessor::shared().removeAllProcessors();
    EXPECT_TRUE(rig.transport->envelopes().empty());
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // arguments at the comma inside the braces.
    EXPECT_EQ(rig.transport->lost(), (Lost{{c.category, c.reason}}));
    // Processors run before beforeSend, and a drop there ends the pipeline: one call when
    // beforeSend does the dropping, none when a processor did.
    EXPECT_EQ(beforeSendCalls, c.dropInProcessor ? 0 : 1);
  }
}

// Calls prepareEvent directly, so the merged event can be inspected without decoding an envelope.
TEST(ClientTest, PreparedEventCarriesReleaseDistEnvironmentSdkAndUser) {
  pexamo::test::TempDir cache("client-prepare");
  ClientRig rig(cache.path());
  rig.options->dist = "options-dist";
  rig.options->environment = "Release";
  rig.options->sendDefaultPii = true;
  auto event = errorEvent();
  // Both the event and the options name a dist, to show which wins: the options' value replaces
  // the event's.
  event->dist = "event-dist";
  const auto scope = std::make_shared<RurereScope>();
  // The value comes first and the key second, so the tag is later found under "scope-tag" with the
  // value "v".
  scope->setTagValue("v", "scope-tag");
  const auto prepared = rig.client->prepareEvent(event, scope, false);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->releaseName, "app@1.0");
  EXPECT_EQ(prepared->dist, "options-dist");
  EXPECT_EQ(prepared->environment, "Release");
  EXPECT_EQ(prepared->tags->at("scope-tag"), "v");
  ASSERT_TRUE(prepared->sdk);
  EXPECT_TRUE(prepared->sdk->contains("name"));
  EXPECT_TRUE(prepared->sdk->contains("integrations"));
  ASSERT_TRUE(prepared->user);
  // No user was set on the event or scope, so the id falls back to the installation id, which is
  // looked up by cache directory and must therefore be asked for with the rig's own path.
  EXPECT_EQ(prepared->user->userId(),
            RurereInstallation::idWithCacheDirectoryPath(rig.options->cacheDirectoryPath));
  EXPECT_EQ(prepared->user->ipAddress(), "{{auto}}");
}

// Follows a message from captureMessage to its serialized form, with an in-memory attachment on
// the scope.
TEST(ClientTest, SentEventReachesTheTransportAsAnEventItem) {
  pexamo::test::TempDir cache("client-send");
  ClientRig rig(cache.path());
  const auto scope = std::make_shared<RurereScope>();
  scope->addAttachment(RurereAttachment(
      std::make_shared<const RurereAttachment::Data>(RurereAttachment::Data{'h', 'i'}), "a.txt"));
  const auto id = rig.client->captureMessage("hello", scope);
  ASSERT_NE(id, RurereId::empty());
  // One inner list stands for one envelope, so this also proves that the attachment travels in the
  // event's envelope, after the event, and not in an envelope of its own.
  ASSERT_EQ(rig.transport->itemTypes(),
            (std::vector<std::vector<std::string>>{{"event", "attachment"}}));
  const auto json = testing::itemsOfType(*rig.transport, "event").at(0);
  // The id returned to the caller must be the one in the payload, or the caller could not refer to
  // the event later.
  EXPECT_EQ(json["event_id"], id.rurereIdString());
  EXPECT_EQ(json["level"], "info");
  EXPECT_EQ(json["message"]["formatted"], "hello");
  EXPECT_EQ(json["release"], "app@1.0");
}

// Builds Outer(5) around Middle(4) around Inner(3) through the underlying-error key. The builder
// follows that key down and lists the result in reverse, so Inner lands at index 0 and Outer at
// index 2.
TEST(ClientTest, ErrorChainBecomesExceptionsInnermostFirst) {
  const auto inner = platform::Error::make("Inner", 3);
  const auto wrap = [](const platform::Error& underlying) {
    return platform::Value(platform::ValueDictionary{
        {platform::ErrorKey::underlyingError, platform::Value(underlying)}});
  };
  const auto middle = platform::Error::make("Middle", 4, "", wrap(inner));
  const auto outer = platform::Error::make("Outer", 5, "", wrap(middle));
  const auto event = RurereClient::buildErrorEvent(outer);
  ASSERT_TRUE(event->exceptions);
  ASSERT_EQ(event->exceptions->size(), 3u);
  EXPECT_EQ(event->exceptions->at(0)->type, "Inner");
  EXPECT_EQ(event->exceptions->at(2)->type, "Outer");
  // Without a debug description the value is just the code; the second error below has one and
  // gives "disk full (Code: 7)".
  EXPECT_EQ(event->exceptions->at(2)->value, "Code: 5");
  EXPECT_EQ(event->exceptions->at(2)->mechanism->type, "NSError");
  EXPECT_EQ(event->level, RurereEventLevel::error);
  // The top-level user info lands under "user info", sanitized.
  ASSERT_TRUE(event->context);
  EXPECT_TRUE(event->context->find("user info")
                  ->dictionaryValue()
                  ->contains(platform::ErrorKey::underlyingError));

  const auto described = RurereClient::buildErrorEvent(
      platform::Error::make("D", 7, "",
                            platform::Value(platform::ValueDictionary{
                                {"NSDebugDescription", "disk full"}, {"__rurere_private", 1}})));
  // The description comes first and the code follows in parentheses, while the private key next to
  // it in the user info is left out of the context.
  EXPECT_EQ(described->exceptions->at(0)->value, "disk full (Code: 7)");
  EXPECT_FALSE(
      described->context->find("user info")->dictionaryValue()->contains("__rurere_private"));
}

TEST(ClientTest, ExceptionEventCarriesNameReasonAndUserInfo) {
  const auto event = RurereClient::buildExceptionEvent(
      {"NSInvalidArgumentException", "bad index", platform::ValueDictionary{{"index", 3}}});
  ASSERT_EQ(event->exceptions->size(), 1u);
  EXPECT_EQ(event->exceptions->at(0)->type, "NSInvalidArgumentException");
  EXPECT_EQ(event->exceptions->at(0)->value, "bad index");
  EXPECT_EQ(event->level, RurereEventLevel::error);
  EXPECT_TRUE(event->context->find("user info")->dictionaryValue()->contains("index"));
  // Empty user info leaves the context unset, so readers of such an event must check it before
  // looking anything up.
  EXPECT_FALSE(RurereClient::buildExceptionEvent({"N", "r", {}})->context);
}

// Three independent ways to disable a client have the same effect on events, envelopes and
// feedback.
TEST(ClientTest, DisabledClientSendsNothing) {
  struct Case {
    std::string name;
    // Runs on a rig that is already built, so the client has to consult its options at each
    // capture instead of remembering them from construction.
    std::function<void(ClientRig&)> disable;
  };
  const Case cases[] = {
      {"closed", [](ClientRig& rig) { rig.client->close(); }},
      {"options off", [](ClientRig& rig) { rig.options->enabled = false; }},
      {"no DSN", [](ClientRig& rig) { rig.options->setParsedDsn(nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pexamo::test::TempDir cache("client-disabled");
    ClientRig rig(cache.path());
    c.disable(rig);
    EXPECT_TRUE(rig.client->isDisabled());
    EXPECT_EQ(rig.client->captureEvent(errorEvent(), nullptr), RurereId::empty());
    rig.client->captureEnvelope(testing::envelopeOf({"event"}));
    rig.client->captureUserFeedback(RurereUserFeedback(RurereId()));
    EXPECT_TRUE(rig.transport->envelopes().empty());
    // Being disabled is not a loss: nothing is counted, unlike a drop by sampling or beforeSend.
    EXPECT_TRUE(rig.transport->lost().empty());
  }
}

// An absent and an empty release name are both refused, as is feedback that carries the empty
// event id.
TEST(ClientTest, SessionsWithoutReleaseAndFeedbackWithoutEventAreNotSent) {
  pexamo::test::TempDir cache("client-session");
  ClientRig rig(cache.path());
  rig.client->captureSession(RurereSession::initWithReleaseName(std::nullopt, "d"));
  rig.client->captureSession(RurereSession::initWithReleaseName("", "d"));
  rig.client->captureUserFeedback(RurereUserFeedback(RurereId::empty()));
  EXPECT_TRUE(rig.transport->envelopes().empty());
  rig.client->captureSession(RurereSession::initWithReleaseName("app@1.0", "d"));
  rig.client->captureUserFeedback(RurereUserFeedback(RurereId()));
  // Exactly two envelopes, so the three refused captures were neither queued nor sent along with
  // the valid ones.
  EXPECT_EQ(rig.transport->itemTypes(),
            (std::vector<std::vector<std::string>>{{"session"}, {"user_report"}}));
}

// Threads are wanted if the event is not a crash and either attachStacktrace is on or the event
// has exceptions. An error with attachStacktrace off still gets them because of its exception; the
// crash case meets both conditions and gets none, since it is a crash.
TEST(ClientTest, ThreadsAndImagesAreAttachedWhenAStackTraceIsWanted) {
  struct Case {
    std::string name;
    bool attachStacktrace;
    bool withException;
    bool crash;
    // Expected for both threads and debug images, which are attached or left out together.
    bool threads;
  };
  // Debug images come from the image cache, which the SDK starts at launch.
  const auto images = RurereDependencyContainer::sharedInstance()->binaryImageCache();
  images->start();
  RurereCrashWrapper::sharedInstance()->startBinaryImageCache();
  const Case cases[] = {
      {"message by default", true, false, false, true},
      {"message without attachStacktrace", false, false, false, false},
      {"error without attachStacktrace", false, true, false, true},
      {"crash event", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pexamo::test::TempDir cache("client-threads");
    ClientRig rig(cache.path());
    rig.options->attachStacktrace = c.attachStacktrace;
    auto event = errorEvent();
    if (c.withException) {
      event->exceptions = std::vector<std::shared_ptr<RurereException>>{
          std::make_shared<RurereException>("v", "t")};
    }
    const auto prepared = rig.client->prepareEvent(event, nullptr, false, c.crash);
    ASSERT_TRUE(prepared);
    // An absent list and an empty one count as the same answer here.
    EXPECT_EQ(prepared->threads.has_value() && !prepared->threads->empty(), c.threads);
    EXPECT_EQ(prepared->debugMeta.has_value() && !prepared->debugMeta->empty(), c.threads);
  }
  // Both caches are process-wide, so they are stopped in the reverse of the order in which they
  // were started.
  RurereCrashWrapper::sharedInstance()->stopBinaryImageCache();
  images->stop();
}

// Entries that change while a device runs are removed from the context the event already carries,
// and stable ones such as the model and app name stay.
TEST(ClientTest, WatchdogTerminationLosesVolatileDeviceContext) {
  pexamo::test::TempDir cache("client-watchdog");
  ClientRig rig(cache.path());
  auto event = errorEvent();
  auto exception = std::make_shared<RurereException>("v", "t");
  // The mechanism type marks the event as a watchdog termination; it sits on the exception, so the
  // exception has to exist first.
  exception->mechanism = std::make_shared<RurereMechanism>("watchdog_termination");
  event->exceptions = std::vector<std::shared_ptr<RurereException>>{exception};
  event->context = platform::ValueDictionary{
      {"device", platform::ValueDictionary{{"free_memory", 1}, {"charging", true}, {"model", "m"}}},
      {"app", platform::ValueDictionary{{"app_memory", 2}, {"app_name", "n"}}}};
  const auto prepared = rig.client->prepareEvent(event, nullptr, false, true);
  ASSERT_TRUE(prepared);
  const auto* device = prepared->context->find("device")->dictionaryValue();
  EXPECT_FALSE(device->contains("free_memory"));
  EXPECT_FALSE(device->contains("charging"));
  EXPECT_TRUE(device->contains("model"));
  const auto* app = prepared->context->find("app")->dictionaryValue();
  EXPECT_FALSE(app->contains("app_memory"));
  EXPECT_TRUE(app->contains("app_name"));
}

// The smallest recording the client accepts: a header with segment 0 and an empty body, enough to
// build a replay item without real recorded data.
class SmallRecording final : public RurereReplayRecording {
 public:
  platform::ValueDictionary headerForReplayRecording() const override {
    return {{"segment_id", 0}};
  }
  platform::Value serialize() const override { return platform::Value::Array{}; }
};

// A rate of 0.0 must not hold back a replay, and the scope's breadcrumb must not reach it.
TEST(ClientTest, ReplaySegmentsGoOutUnsampledWithoutBreadcrumbs) {
  pexamo::test::TempDir cache("client-replay");
  ClientRig rig(cache.path());
  rig.options->setSampleRate(0.0);
  const auto video = cache.path() / "segment.mp4";
  pexamo::test::writeFile(video, "video");
  const auto scope = std::make_shared<RurereScope>();
  scope->addBreadcrumb(std::make_shared<RurereBreadcrumb>());
  const auto replay = std::make_shared<RurereReplayEvent>();
  rig.client->captureReplayEvent(replay, SmallRecording(), video, scope);
  EXPECT_EQ(rig.transport->itemTypes(), (std::vector<std::vector<std::string>>{{"replay_video"}}));
  // Reads the object that was passed in, after a capture with a scope that does hold a breadcrumb.
  EXPECT_FALSE(replay->breadcrumbs);

  // A processor that hands back another kind of event discards the segment.
  rig.options->beforeSend = [](std::shared_ptr<RurereEvent>) {
    // This is not the null that means a drop: the event is valid but no longer a replay event, so
    // the segment cannot be built from it.
    return std::make_shared<RurereEvent>(RurereEventLevel::info);
  };
  rig.client->captureReplayEvent(std::make_shared<RurereReplayEvent>(), SmallRecording(), video,
                                 scope);
  // Still the one envelope of the first capture.
  EXPECT_EQ(rig.transport->envelopes().size(), 1u);
}

// Culture is written into an existing context; an event without one does not get a context just to
// hold it.
TEST(ClientTest, CultureIsAddedOnlyToNonCrashEventsWithAContext) {
  pexamo::test::TempDir cache("client-culture");
  ClientRig rig(cache.path());
  struct Case {
    std::string name;
    bool withContext;
    bool crash;
    bool culture;
  };
  for (const Case& c : {Case{"plain", true, false, true}, Case{"no context", false, false, false},
                        Case{"crash", true, true, false}}) {
    SCOPED_TRACE(c.name);
    auto event = errorEvent();
    if (c.withContext)
      event->context = platform::ValueDictionary{{"os", platform::ValueDictionary{}}};
    const auto prepared = rig.client->prepareEvent(event, nullptr, false, c.crash);
    ASSERT_TRUE(prepared);
    // The context may be unset in the "no context" case, so it is checked before the lookup.
    const auto* culture = prepared->context ? prepared->context->find("culture") : nullptr;
    ASSERT_EQ(culture != nullptr, c.culture);
    if (culture) {
      // Only the presence of the keys is checked, because their values depend on the locale and
      // time zone of the machine.
      for (const char* key : {"calendar", "locale", "is_24_hour_format", "timezone"}) {
        EXPECT_TRUE(culture->dictionaryValue()->contains(key)) << key;
      }
    }
  }
}

// The once-only rule rests on a static flag of RurereSDK, not on the client, so the test clears it
// before and after.
TEST(ClientTest, OnCrashedLastRunRunsOnceForCrashEvents) {
  pexamo::test::TempDir cache("client-crash");
  ClientRig rig(cache.path());
  RurereSDK::setCrashedLastRunCalled(false);
  int calls = 0;
  rig.options->onCrashedLastRun = [&](const std::shared_ptr<RurereEvent>&) { ++calls; };
  rig.client->captureEvent(errorEvent(), nullptr);
  EXPECT_EQ(calls, 0);
  rig.client->captureCrashEvent(errorEvent(), nullptr);
  rig.client->captureCrashEvent(errorEvent(), nullptr);
  // The ordinary capture left the count at 0 and the first crash raised it to 1; the second crash
  // is still sent, which gives three envelopes, but does not call back again.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rig.transport->envelopes().size(), 3u);
  RurereSDK::setCrashedLastRunCalled(false);
}

}  // namespace
}  // namespace rurere
