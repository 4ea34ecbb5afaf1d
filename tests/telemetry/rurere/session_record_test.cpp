// The release-health session record and the app-state record: state changes,
// their JSON form, and reading stored JSON back (also through the shared
// serialization helpers, as the store does).
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/rurere/app_state/app_state.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The result of dictionaryValue() is dereferenced unchecked, so the text must hold a JSON object;
// malformed text throws in parse instead.
platform::ValueDictionary parseSessionRecord(const std::string& text) {
  return *platform::Value::fromJSON(nlohmann::ordered_json::parse(text)).dictionaryValue();
}

std::vector<std::uint8_t> sessionBytes(const std::string& text) {
  return {text.begin(), text.end()};
}

class SessionRecordTest : public ::testing::Test {
 protected:
  // Supplies the test clock, which stands at 2024-05-06T07:08:09.123Z until a test advances it,
  // and the captured log.
  testing::ClockAndLog env_;
};

TEST_F(SessionRecordTest, FreshSessionSerializesAsFirstUpdate) {
  const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
  // Moving the clock by 3 seconds tells the two times apart: started stays at 09.123 while the
  // timestamp reads 12.123.
  env_.clock->advance(seconds(3));
  const auto json = session->serialize();

  EXPECT_EQ(json.find("init")->boolValue(), true);
  EXPECT_EQ(json.find("seq")->uintValue(), 1u);
  EXPECT_EQ(json.find("errors")->uintValue(), 0u);
  EXPECT_EQ(*json.find("status")->string(), "ok");
  EXPECT_EQ(*json.find("started")->string(), "2024-05-06T07:08:09.123Z");
  // No stored timestamp: the provider's now at serialization time.
  EXPECT_EQ(*json.find("timestamp")->string(), "2024-05-06T07:08:12.123Z");
  EXPECT_FALSE(json.contains("duration"));
  EXPECT_EQ(*json.find("did")->string(), "install-1");
  EXPECT_EQ(*json.find("attrs")->find("release")->string(), "app@1.0");
  EXPECT_EQ(json.find("attrs")->find("environment"), nullptr);
  // Upper-case UUID text with hyphens.
  const auto& sid = *json.find("sid")->string();
  // 32 hex digits and 4 hyphens make 36; the search for a to f proves that no letter is lower
  // case. sid refers into json, which must stay alive.
  ASSERT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid, uuid_string(session->sessionId()));
  EXPECT_EQ(sid.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(sid[8], '-');
  EXPECT_EQ(sid[23], '-');
}

TEST_F(SessionRecordTest, ChangesClearInitAndRaiseSequence) {
  const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
  // One counted error is one change: init goes, seq rises from 1 to 2 and errors from 0 to 1.
  session->incrementErrors();
  auto json = session->serialize();
  EXPECT_FALSE(json.contains("init"));
  EXPECT_EQ(json.find("seq")->uintValue(), 2u);
  EXPECT_EQ(json.find("errors")->uintValue(), 1u);
  // No timestamp stored yet: a duration of 0.
  EXPECT_EQ(json.find("duration")->doubleValue(), 0.0);

  // setErrors carries a count without marking a change.
  session->setErrors(7);
  EXPECT_EQ(session->sequence(), 2u);
  EXPECT_EQ(session->errors(), 7u);

  // setFlagInit brings the flag back; the next change clears it again.
  session->setFlagInit();
  EXPECT_EQ(session->serialize().find("init")->boolValue(), true);
  session->incrementErrors();
  EXPECT_FALSE(session->flagInit().has_value());
  // setFlagInit did not touch the sequence, so the count goes from 2 to 3 for the one new error.
  EXPECT_EQ(session->sequence(), 3u);
}

TEST_F(SessionRecordTest, EndOperationsSetStatusTimestampAndDuration) {
  // The three end methods have the same signature, so one member pointer per row runs them through
  // the same checks.
  struct Case {
    void (RurereSession::*end)(RurereDate);
    RurereSessionState state;
    const char* name;
  };
  const Case cases[] = {
      {&RurereSession::endSessionExitedWithTimestamp, RurereSessionState::exited, "exited"},
      {&RurereSession::endSessionCrashedWithTimestamp, RurereSessionState::crashed, "crashed"},
      {&RurereSession::endSessionAbnormalWithTimestamp, RurereSessionState::abnormal, "abnormal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
    // The clock stands still here, so each session starts at 07:08:09.123 and ends at
    // 07:08:19.123, a duration of 10. Ending counts as one change, hence sequence 2.
    const auto end = session->started() + seconds(10);
    ((*session).*c.end)(end);
    EXPECT_EQ(session->status(), c.state);
    EXPECT_EQ(session->sequence(), 2u);
    const auto json = session->serialize();
    EXPECT_EQ(*json.find("status")->string(), c.name);
    EXPECT_EQ(json.find("duration")->doubleValue(), 10.0);
    EXPECT_EQ(*json.find("timestamp")->string(), "2024-05-06T07:08:19.123Z");
    EXPECT_FALSE(json.contains("init"));

    // A second end overwrites both and raises the sequence again.
    ((*session).*c.end)(end + milliseconds(2500));
    // The new end is 12.5 seconds after the start; the duration is measured from the start again,
    // not added to the old 10.
    EXPECT_EQ(session->sequence(), 3u);
    EXPECT_EQ(session->duration(), 12.5);
  }

  // endSessionWithTimestamp alone leaves status and sequence.
  const auto session = RurereSession::initDefault("install-1");
  // Only the end time and with it the duration change: 4 seconds, still ok, still sequence 1.
  session->endSessionWithTimestamp(session->started() + seconds(4));
  EXPECT_EQ(session->status(), RurereSessionState::ok);
  EXPECT_EQ(session->sequence(), 1u);
  EXPECT_EQ(session->duration(), 4.0);
}

TEST_F(SessionRecordTest, StatusNamesOutsideTheTableAreOk) {
  EXPECT_EQ(session_state_name(RurereSessionState::ok), "ok");
  EXPECT_EQ(session_state_name(RurereSessionState::exited), "exited");
  EXPECT_EQ(session_state_name(RurereSessionState::crashed), "crashed");
  EXPECT_EQ(session_state_name(RurereSessionState::abnormal), "abnormal");
  // 4 names none of the four states above; it gets the name ok, so such a value still serializes
  // as a readable status.
  EXPECT_EQ(session_state_name(static_cast<RurereSessionState>(4)), "ok");
}

TEST_F(SessionRecordTest, SerializeReadsBackEveryField) {
  const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
  session->setEnvironment("staging");
  session->incrementErrors();
  // The sequence expected below comes from these steps: 1 at the start, 2 after the error, 3 after
  // the end. The end lies 1500 ms after the start, so the duration is 1.5.
  session->endSessionAbnormalWithTimestamp(session->started() + milliseconds(1500));

  // Through bytes, as the store keeps it.
  const auto data = RurereSerialization::dataWithSession(*session);
  ASSERT_TRUE(data);
  const auto read = RurereSerialization::sessionWithData(*data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sessionId(), session->sessionId());
  EXPECT_EQ(read->started(), session->started());
  EXPECT_EQ(read->status(), RurereSessionState::abnormal);
  EXPECT_EQ(read->errors(), 1u);
  EXPECT_EQ(read->sequence(), 3u);
  EXPECT_EQ(read->distinctId(), "install-1");
  EXPECT_EQ(read->releaseName(), "app@1.0");
  EXPECT_EQ(read->environment(), "staging");
  EXPECT_EQ(read->timestamp(), session->timestamp());
  EXPECT_EQ(read->duration(), 1.5);
  EXPECT_FALSE(read->flagInit());
  EXPECT_EQ(read->serialize(), session->serialize());

  // The init flag survives too.
  const auto first = RurereSession::initWithReleaseName("app@1.0", "install-1");
  // This round trip skips the bytes and goes straight from dictionary to session, on a session
  // without changes, since a change would have cleared the flag.
  const auto firstRead = RurereSession::initWithJSONObject(first->serialize());
  ASSERT_TRUE(firstRead);
  EXPECT_EQ(firstRead->flagInit(), true);
}

TEST_F(SessionRecordTest, ReadingRejectsMissingOrInvalidRequiredKeys) {
  const std::string valid =
      R"({"sid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","started":"2024-05-06T07:08:09Z",)"
      R"("status":"exited","seq":4,"errors":2,"did":"install-1","attrs":{"release":"r"}})";
  // The unchanged record has to be accepted first; otherwise the rejections below would prove
  // nothing about the single key each case alters.
  ASSERT_TRUE(RurereSession::initWithJSONObject(parseSessionRecord(valid)));

  // replacement is JSON text, not a plain value: 17 becomes a number, while a string carries its
  // own quotes.
  struct Case {
    const char* key;
    const char* replacement;  // nullptr removes the key
  };
  const Case cases[] = {
      {"did", nullptr},
      {"sid", nullptr},
      {"sid", R"("not-a-uuid")"},
      {"sid", R"("0f1e2d3c4b5a69788796a5b4c3d2e1f0")"},  // digits without hyphens
      {"started", R"("yesterday")"},
      {"started", "17"},
      {"status", R"("Exited")"},  // case-sensitive
      {"status", nullptr},
      {"seq", R"("4")"},
      {"seq", "-1"},
      {"errors", nullptr},
      {"did", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + (c.replacement ? c.replacement : "<absent>"));
    // Parsed anew for each case, so that no change carries over into the next one.
    auto json = nlohmann::ordered_json::parse(valid);
    if (c.replacement) {
      json[c.key] = nlohmann::ordered_json::parse(c.replacement);
    } else {
      json.erase(c.key);
    }
    EXPECT_FALSE(
        RurereSession::initWithJSONObject(*platform::Value::fromJSON(json).dictionaryValue()));
  }
}

TEST_F(SessionRecordTest, OptionalKeysOfTheWrongKindAreIgnored) {
  const auto session = RurereSession::initWithJSONObject(parseSessionRecord(
      R"({"sid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","started":"2024-05-06T07:08:09.500Z",)"
      R"("status":"ok","seq":1,"errors":0,"did":"d","timestamp":"soon","duration":"long",)"
      R"("attrs":{"release":7,"environment":"prod"},"init":true})"));
  // timestamp and duration are strings that do not fit and release is a number; each reads as
  // unset without failing the record, and environment beside the bad release is kept.
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->timestamp());
  EXPECT_FALSE(session->duration());
  EXPECT_FALSE(session->releaseName());
  EXPECT_EQ(session->environment(), "prod");
  EXPECT_EQ(session->flagInit(), true);
  EXPECT_EQ(iso8601_string_from_date(session->started()), "2024-05-06T07:08:09.500Z");
}

TEST_F(SessionRecordTest, StoredSessionsWithoutReleaseOrNotJSONAreDropped) {
  // base is left without its closing brace: a case adds its own ending, either attrs with an empty
  // release or the brace alone.
  const std::string base =
      R"({"sid":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","started":"2024-05-06T07:08:09Z",)"
      R"("status":"ok","seq":1,"errors":0,"did":"d")";
  struct Case {
    std::string text;
    const char* message;
  };
  // The rows fail at three stages: a session that reads but has no release, JSON that is not a
  // session, such as [1,2], and text that is not JSON. The last message is matched by its fixed
  // part alone.
  const Case cases[] = {
      {base + R"(,"attrs":{"release":""}})",
       "Deserialized session doesn't contain a release name. Dropping it."},
      {base + "}", "Deserialized session doesn't contain a release name. Dropping it."},
      {R"({"sid":"x"})", "Failed to initialize session from dictionary. Dropping it."},
      {"[1,2]", "Failed to initialize session from dictionary. Dropping it."},
      {"{not json", "Failed to deserialize session data "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without the clear, a message left by the previous row could satisfy this one.
    env_.log->clear();
    EXPECT_FALSE(RurereSerialization::sessionWithData(sessionBytes(c.text)));
    EXPECT_TRUE(env_.log->contains(c.message));
  }
  // The bare messages carry no file-and-line prefix.
  env_.log->clear();
  RurereSerialization::sessionWithData(sessionBytes(base + "}"));
  EXPECT_EQ(env_.log->lines().at(0),
            "[Rurere] [error] Deserialized session doesn't contain a release name. Dropping it.");
}

TEST_F(SessionRecordTest, CopyIsIndependentOfLaterChanges) {
  const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
  session->setUser(std::make_shared<RurereUser>("user-1"));
  const auto copy = session->copy();
  // The copy has to keep errors 0, sequence 1 and the init flag while the original moves on; the
  // session id stays the same because it is still the same session.
  session->incrementErrors();
  session->setEnvironment("changed");
  EXPECT_EQ(copy->errors(), 0u);
  EXPECT_EQ(copy->sequence(), 1u);
  EXPECT_EQ(copy->flagInit(), true);
  EXPECT_FALSE(copy->environment());
  EXPECT_EQ(copy->sessionId(), session->sessionId());
  EXPECT_EQ(copy->user(), session->user());
  // The user is never serialized.
  EXPECT_FALSE(copy->serialize().contains("user"));
}

TEST_F(SessionRecordTest, ConcurrentIncrementsAreAllCounted) {
  const auto session = RurereSession::initWithReleaseName("app@1.0", "install-1");
  std::vector<std::thread> threads;
  // Four threads of 250 increments give 1000 errors, and the sequence ends at 1001 because it
  // starts at 1. A lost update would lower either number. serialize() runs in between so that
  // reads overlap with writes.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&session] {
      for (int i = 0; i < 250; ++i) {
        session->incrementErrors();
        (void)session->serialize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(session->errors(), 1000u);
  EXPECT_EQ(session->sequence(), 1001u);
}

TEST(AppStateRecordTest, RoundsBootTimeAndReadsBack) {
  // Boot time is rounded to the nearest second with halves going up: 1000500 ms gives 1001 s,
  // 1000499 ms gives 1000 s.
  const RurereAppState state("app@1.0", "14.2.1", "vendor", true,
                             RurereDate(milliseconds(1000500)));
  EXPECT_EQ(state.systemBootTimestamp(), RurereDate(seconds(1001)));
  const RurereAppState earlier(std::nullopt, "14", "v", false, RurereDate(milliseconds(1000499)));
  EXPECT_EQ(earlier.systemBootTimestamp(), RurereDate(seconds(1000)));
  EXPECT_FALSE(earlier.serialize().contains("release_name"));

  auto changed = state;
  changed.isActive = true;
  changed.isANROngoing = true;
  changed.isSDKRunning = false;
  const auto json = changed.serialize();
  // The comparison is on text, so it also fixes the order of the keys. 1001 seconds after the
  // epoch is 00:16:41.
  EXPECT_EQ(platform::Value(json).dumpJSON(),
            R"({"is_debugging":true,"is_active":true,"was_terminated":false,)"
            R"("is_anr_ongoing":true,"is_sdk_running":false,"release_name":"app@1.0",)"
            R"("os_version":"14.2.1","vendor_id":"vendor",)"
            R"("system_boot_timestamp":"1970-01-01T00:16:41.000Z"})");

  const auto data = RurereSerialization::dataWithJSONObject(json);
  ASSERT_TRUE(data);
  const auto read = RurereSerialization::appStateWithData(*data);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->serialize(), json);
}

TEST(AppStateRecordTest, ReadingFollowsTheKeyRules) {
  const std::string valid =
      R"({"is_debugging":false,"is_active":1,"was_terminated":false,"is_anr_ongoing":false,)"
      R"("os_version":"14","vendor_id":"v","system_boot_timestamp":"2024-05-06T07:08:09Z"})";
  const auto state = RurereAppState::initWithJSONObject(parseSessionRecord(valid));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->isSDKRunning);  // absent reads as running
  // is_active is the number 1 in the stored text and still reads as true.
  EXPECT_TRUE(state->isActive);
  EXPECT_FALSE(state->releaseName());

  for (const char* key : {"is_debugging", "is_active", "was_terminated", "is_anr_ongoing",
                          "os_version", "vendor_id", "system_boot_timestamp"}) {
    SCOPED_TRACE(key);
    auto json = nlohmann::ordered_json::parse(valid);
    // Each required key is tried twice: absent, then present as an array, which fits neither a
    // flag, a string nor a date.
    json.erase(key);
    EXPECT_FALSE(
        RurereAppState::initWithJSONObject(*platform::Value::fromJSON(json).dictionaryValue()));
    json[key] = nlohmann::ordered_json::array();
    EXPECT_FALSE(
        RurereAppState::initWithJSONObject(*platform::Value::fromJSON(json).dictionaryValue()));
  }
  auto json = nlohmann::ordered_json::parse(valid);
  // is_sdk_running differs from the other flags: a value of the wrong kind reads as running, like
  // an absent one.
  json["is_sdk_running"] = "no";
  EXPECT_TRUE(RurereAppState::initWithJSONObject(*platform::Value::fromJSON(json).dictionaryValue())
                  ->isSDKRunning);
  // This test has no fixture, so the captured log is set up here, before the call whose message it
  // has to catch.
  testing::ClockAndLog env;
  EXPECT_FALSE(RurereSerialization::appStateWithData(sessionBytes("{")));
  EXPECT_TRUE(env.log->contains("Failed to deserialize app state data "));
}

}  // namespace
}  // namespace rurere
