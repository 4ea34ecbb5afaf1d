// The event model's JSON: presence rules, value forms and the derived facts.
#include "telemetry/rurere/core/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/shared_date_provider.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using platform::Value;
using std::chrono::duration;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::time_point_cast;
using std::chrono::year;

// Each test builds model objects, serializes them and compares the result with a literal
// dictionary or parsed JSON. The two central checks are the exact one of a bare event and the one
// of an event with nearly every field set; the rest isolate single rules, such as text cutting or
// a derived yes/no answer. Expected times come from this constant, which the fixture also hands to
// the shared date provider, so a test must run under the fixture to see it as "now". The 250 ms
// give it a fractional second, which shows up as ".250Z" in ISO text and in the numeric timestamp.
const RurereDate kNow = time_point_cast<RurereDate::duration>(sys_days{year{2024} / 5 / 6} +
                                                              hours{7} + milliseconds{250});

using testing::FixedDateProvider;

// Events read "now" from the shared provider: pin it for every test.
class EventTest : public ::testing::Test {
 protected:
  // The provider is shared state outside the fixture, so TearDown replaces it; otherwise the fixed
  // time would stay in place for tests that run later in the same process.
  void SetUp() override { set_shared_date_provider(std::make_shared<FixedDateProvider>(kNow)); }
  void TearDown() override { set_shared_date_provider(nullptr); }
};

// Covers what an event has before a caller sets anything, and which fields the serializer
// overrides or keeps to itself.
TEST_F(EventTest, MinimalEvents) {
  const RurereEvent plain;
  EXPECT_EQ(plain.level, RurereEventLevel::none);
  EXPECT_EQ(plain.timestamp, kNow);
  const auto dict = plain.serialize();
  // Comparing the whole dictionary makes an extra key fail the test. It also pins that level none
  // is left out rather than written as a value.
  EXPECT_EQ(dict, (Value::Dictionary{{"event_id", plain.eventId.rurereIdString()},
                                     {"timestamp", seconds_since_1970(kNow)},
                                     {"platform", "cocoa"}}));
  // 32 is the length of a UUID's 128 bits as hex digits without hyphens; the hyphenated form would
  // have 36 characters.
  EXPECT_EQ(dict.find("event_id")->string()->size(), 32u);

  // An event built from an error takes level error by itself. The error object stays readable on
  // the event but has no key of its own in the JSON.
  const RurereEvent fromError(platform::Error::make("Domain", 3, "Broken"));
  EXPECT_EQ(*fromError.serialize().find("level"), Value("error"));
  ASSERT_TRUE(fromError.error.has_value());
  EXPECT_EQ(fromError.error->code(), 3);
  EXPECT_FALSE(fromError.serialize().contains("error"));

  // The platform field does not reach the JSON here: the serializer writes "cocoa" although the
  // field says "other".
  RurereEvent other(RurereEventLevel::warning);
  other.platform = "other";
  EXPECT_EQ(*other.serialize().find("platform"), Value("cocoa"));
  EXPECT_NE(other.eventId, plain.eventId);
}

// Serializing has a side effect: a missing timestamp is taken from the date provider and also
// stored on the event, so the event and its JSON agree afterwards.
TEST_F(EventTest, ClearedTimestampIsSetWhenSerialized) {
  RurereEvent event;
  event.timestamp.reset();
  const auto dict = event.serialize();
  EXPECT_EQ(*dict.find("timestamp"), Value(seconds_since_1970(kNow)));
  EXPECT_EQ(event.timestamp, kNow);
}

// The start time depends on the type being "transaction". Without one, a transaction still gets
// the key, here with the pinned time; with one, the value set by the caller wins.
TEST_F(EventTest, StartTimestampOnlyForTransactions) {
  RurereEvent transaction;
  transaction.type = "transaction";
  EXPECT_EQ(*transaction.serialize().find("start_timestamp"), Value(seconds_since_1970(kNow)));
  transaction.startTimestamp = kNow - seconds(2);
  EXPECT_EQ(*transaction.serialize().find("start_timestamp"),
            Value(seconds_since_1970(kNow - seconds(2))));

  // The opposite case: the start time is set but the type is "default", so the key is dropped
  // while the type itself is still written.
  RurereEvent other;
  other.type = "default";
  other.startTimestamp = kNow;
  EXPECT_FALSE(other.serialize().contains("start_timestamp"));
  EXPECT_EQ(*other.serialize().find("type"), Value("default"));
}

TEST_F(EventTest, EmptyListsAreLeftOut) {
  RurereEvent event;
  // emplace() makes each optional hold an empty list, which differs from not being set. Both must
  // give no key, so the serializer has to test for emptiness as well as presence.
  event.threads.emplace();
  event.exceptions.emplace();
  event.debugMeta.emplace();
  event.breadcrumbs.emplace();
  // This list has no key of its own: it shares "breadcrumbs" with the live ones, so that key may
  // be absent only when both are empty.
  event.serializedBreadcrumbs.emplace();
  const auto dict = event.serialize();
  for (const char* key : {"threads", "exception", "debug_meta", "breadcrumbs"}) {
    EXPECT_FALSE(dict.contains(key)) << key;
  }
}

TEST_F(EventTest, FullEventJson) {
  RurereEvent event(RurereEventLevel::fatal);
  // A fixed id replaces the generated one so that the expected JSON can be a literal.
  event.eventId = RurereId::initWithUUIDString("e621e1f8c36c495a93fc0c247a3e6e5f");
  event.message = std::make_shared<RurereMessage>("Formatted");
  event.message->setMessage("Format %d");
  event.message->params = Value::Array{1};
  event.logger = "logger";
  event.serverName = "host";
  event.releaseName = "app@1+1";
  event.dist = "1";
  event.environment = "production";
  event.transaction = "Main";
  event.tags = std::map<std::string, std::string>{{"k", "v"}};
  // Two rules in one value: a date inside the dictionary becomes ISO 8601 text, and a key starting
  // with "__rurere" is removed. Only "when" is left in the expected JSON.
  event.extra = Value::Dictionary{{"when", kNow}, {"__rurere_hidden", 1}};
  event.sdk = Value::Dictionary{{"name", "rurere.cocoa"}};
  event.modules = Value::Dictionary{{"mod", "1.0"}};
  event.fingerprint = std::vector<std::string>{"a", "b"};
  // An object with nothing set is still written, as {}, for both the user and the stack trace
  // below. That differs from empty lists, whose keys disappear.
  event.user = std::make_shared<RurereUser>();
  // The date sits one level down, so this checks that the conversion to text also reaches nested
  // dictionaries.
  event.context = Value::Dictionary{{"app", Value::dictionary({{"start", kNow}})}};
  event.stacktrace =
      std::make_shared<RurereStacktrace>(std::vector<std::shared_ptr<RurereFrame>>{}, std::nullopt);
  event.request = std::make_shared<RurereRequest>();
  event.request->setUrl("https://example.com");

  // A thread without an id is expected to serialize with id 99, not without the key.
  auto thread = std::make_shared<RurereThread>(std::nullopt);
  thread->crashed = true;
  event.threads = std::vector{thread};
  auto exception = std::make_shared<RurereException>("boom", "SIGSEGV");
  exception->mechanism = std::make_shared<RurereMechanism>("signal");
  exception->mechanism->handled = false;
  // synthetic is a number and must stay 1 in the JSON, whereas handled beside it is a boolean and
  // is written even when false.
  exception->mechanism->synthetic = 1;
  event.exceptions = std::vector{exception};
  auto image = std::make_shared<RurereDebugMeta>();
  // The image's name is reduced to its last path component: "/usr/lib/libc.so.6" is expected as
  // "libc.so.6".
  image->name = "/usr/lib/libc.so.6";
  image->type = "elf";
  event.debugMeta = std::vector{image};
  // The live breadcrumbs must come first in the output, in their own order, followed by the
  // already serialized ones.
  auto first = std::make_shared<RurereBreadcrumb>(RurereEventLevel::info, "one");
  auto second = std::make_shared<RurereBreadcrumb>(RurereEventLevel::debug, "two");
  event.breadcrumbs = std::vector{first, second};
  event.serializedBreadcrumbs = Value::Array{Value::dictionary({{"category", "serialized"}})};

  const auto json = Value(event.serialize()).toJSON();
  const auto expected = nlohmann::json::parse(R"({
    "event_id": "e621e1f8c36c495a93fc0c247a3e6e5f",
    "platform": "cocoa",
    "level": "fatal",
    "sdk": {"name": "rurere.cocoa"},
    "release": "app@1+1",
    "dist": "1",
    "environment": "production",
    "transaction": "Main",
    "fingerprint": ["a", "b"],
    "user": {},
    "modules": {"mod": "1.0"},
    "stacktrace": {},
    "contexts": {"app": {"start": "2024-05-06T07:00:00.250Z"}},
    "message": {"formatted": "Formatted", "message": "Format %d", "params": [1]},
    "logger": "logger",
    "server_name": "host",
    "request": {"url": "https://example.com"},
    "threads": {"values": [{"id": 99, "crashed": true}]},
    "exception": {"values": [{"value": "boom", "type": "SIGSEGV",
                              "mechanism": {"type": "signal", "handled": false, "synthetic": 1}}]},
    "debug_meta": {"images": [{"name": "libc.so.6", "type": "elf"}]},
    "extra": {"when": "2024-05-06T07:00:00.250Z"},
    "tags": {"k": "v"}
  })");
  // The two keys missing from the literal are removed from a copy and checked separately below:
  // the timestamp as a floating-point number, the breadcrumbs by count, category and order.
  auto withoutVariable = json;
  withoutVariable.erase("timestamp");
  withoutVariable.erase("breadcrumbs");
  EXPECT_EQ(withoutVariable, expected) << json.dump(2);
  EXPECT_DOUBLE_EQ(json["timestamp"].get<double>(), seconds_since_1970(kNow));
  // The count is asserted because json is const, and indexing a const array past its end is
  // undefined in nlohmann::json; a shorter list has to stop the test here.
  ASSERT_EQ(json["breadcrumbs"].size(), 3u);
  EXPECT_EQ(json["breadcrumbs"][0]["category"], "one");
  EXPECT_EQ(json["breadcrumbs"][1]["category"], "two");
  EXPECT_EQ(json["breadcrumbs"][2]["category"], "serialized");
}

TEST_F(EventTest, MessagesAreCutTo8192Utf16Units) {
  // The limit applies on both ways in, the constructor for the formatted text and setMessage for
  // the template. ASCII is one byte and one unit per character, so 8192 units are 8192 bytes here.
  const RurereMessage longMessage(std::string(10000, 'x'));
  EXPECT_EQ(longMessage.formatted()->size(), 8192u);
  // Without a formatted text the key is left out, not written as null or as an empty string.
  RurereMessage message(std::nullopt);
  message.setMessage(std::string(10000, 'y'));
  EXPECT_EQ(message.message()->size(), 8192u);
  EXPECT_FALSE(message.serialize().contains("formatted"));

  // "é" is one unit in two bytes; "😀" two units in four bytes and never split.
  std::string accents;
  // 9000 characters are 18000 bytes but 9000 units. The cut keeps 8192 units, which is 16384
  // bytes, so a limit counted in bytes would fail here.
  for (int i = 0; i < 9000; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(truncate_to_utf16_units(accents, 8192).size(), 2u * 8192);
  // The single "a" shifts the surrogate pairs by one unit, so that the limit falls inside a pair.
  // With emoji alone, 4096 pairs would fill the 8192 units exactly and the split would not be
  // tested.
  std::string emoji = "a";
  for (int i = 0; i < 5000; ++i) emoji += "\xF0\x9F\x98\x80";
  const auto cut = truncate_to_utf16_units(emoji, 8192);
  EXPECT_EQ(cut.size(), 1u + 4u * 4095);  // 1 + 2 × 4095 = 8191 units; the next pair would split
  EXPECT_EQ(truncate_to_utf16_units("short", 8192), "short");
}

TEST_F(EventTest, MechanismMetaAndErrorRecords) {
  auto meta = std::make_shared<RurereMechanismMeta>();
  // The "__rurere" key checks that the removal of such keys also applies to the signal dictionary
  // inside the meta record; the expected JSON has only number and name.
  meta->signal = Value::Dictionary{{"number", 11}, {"name", "SIGSEGV"}, {"__rurere", 0}};
  meta->machException = Value::Dictionary{{"exception", 1}};
  meta->error = std::make_shared<RurereNSError>("RurereErrorDomain", -5);
  RurereMechanism mechanism("signal");
  mechanism.meta = meta;
  mechanism.desc = "desc";
  mechanism.helpLink = "https://example.com/help";
  mechanism.data = Value::Dictionary{{"relevant_address", "0x0000000000000000"}};
  EXPECT_EQ(Value(mechanism.serialize()).toJSON(), nlohmann::json::parse(R"({
    "type": "signal", "description": "desc", "help_link": "https://example.com/help",
    "data": {"relevant_address": "0x0000000000000000"},
    "meta": {"signal": {"number": 11, "name": "SIGSEGV"}, "mach_exception": {"exception": 1},
             "ns_error": {"domain": "RurereErrorDomain", "code": -5}}
  })"));
  // With nothing set, the meta record gives an empty dictionary, not null entries for signal, Mach
  // exception and error.
  EXPECT_EQ(RurereMechanismMeta().serialize(), Value::Dictionary());
}

TEST_F(EventTest, FramesStacktracesThreadsAndImages) {
  // A new frame is not empty: its function starts as "<redacted>", and this default is the single
  // key it writes.
  const RurereFrame fresh;
  EXPECT_EQ(fresh.serialize(), (Value::Dictionary{{"function", "<redacted>"}}));

  auto frame = std::make_shared<RurereFrame>();
  frame->symbolAddress = "0x0000000000001000";
  frame->instructionAddress = "0x0000000000001010";
  // An all-zero address counts as set and is written like others; presence depends on the field,
  // not on its value.
  frame->imageAddress = "0x0000000000000000";
  frame->package = "/usr/bin/app";
  frame->fileName = "main.cpp";
  frame->module = "app";
  frame->platform = "native";
  frame->lineNumber = 12;
  frame->columnNumber = 3;
  frame->inApp = true;
  frame->stackStart = false;
  // The numeric instruction has no key in the expected JSON; the address there comes from the
  // instructionAddress text.
  frame->instruction = 0x1010;
  EXPECT_EQ(Value(frame->serialize()).toJSON(), nlohmann::json::parse(R"({
    "symbol_addr": "0x0000000000001000", "instruction_addr": "0x0000000000001010",
    "image_addr": "0x0000000000000000", "package": "/usr/bin/app", "filename": "main.cpp",
    "module": "app", "platform": "native", "lineno": 12, "colno": 3, "in_app": true,
    "stack_start": false, "function": "<redacted>"
  })"));

  auto emptyFrame = std::make_shared<RurereFrame>();
  // Clearing the default function leaves nothing to write, which is what makes this frame count as
  // empty in the trace below.
  emptyFrame->function.reset();
  RurereStacktrace trace({emptyFrame, frame}, Value::Dictionary{});
  trace.snapshot = true;
  const auto dict = trace.serialize();
  ASSERT_EQ(dict.find("frames")->size(), 1u) << "the empty frame is skipped";
  EXPECT_FALSE(dict.contains("registers")) << "empty registers are left out";
  EXPECT_EQ(*dict.find("snapshot"), Value(true));

  RurereThread thread(7);
  thread.name = "main";
  thread.isMain = true;
  thread.current = false;
  thread.stacktrace = std::make_shared<RurereStacktrace>(trace);
  const auto threadDict = thread.serialize();
  // Checks position as well as presence: "id" has to be the first entry, so the dictionary's
  // insertion order matters here.
  EXPECT_EQ(threadDict.entryAt(0).first, Value("id"));
  EXPECT_EQ(*threadDict.find("id"), Value(7));
  EXPECT_EQ(*threadDict.find("main"), Value(true));
  // False is written too, so a reader of the JSON can tell "not current" from "not known".
  EXPECT_EQ(*threadDict.find("current"), Value(false));
  EXPECT_TRUE(threadDict.contains("stacktrace"));

  RurereDebugMeta image;
  // A name without a slash passes through whole, the counterpart of the path shortened in
  // FullEventJson.
  image.name = "libplain";
  image.uuid = "u";
  image.debugID = "d";
  image.imageSize = 4096;
  image.imageAddress = "0x0000000000400000";
  image.imageVmAddress = "0x0000000000000000";
  image.codeFile = "/lib/libplain";
  EXPECT_EQ(Value(image.serialize()).toJSON(), nlohmann::json::parse(R"({
    "name": "libplain", "uuid": "u", "debug_id": "d", "image_size": 4096,
    "image_addr": "0x0000000000400000", "image_vmaddr": "0x0000000000000000",
    "code_file": "/lib/libplain"
  })"));
}

// Sets the two addresses that the cases below vary. Frames are shared pointers, so the test can
// recognise the same frame again after the removal.
std::shared_ptr<RurereFrame> frameAt(const char* symbol, const char* instruction) {
  auto frame = std::make_shared<RurereFrame>();
  frame->symbolAddress = symbol;
  frame->instructionAddress = instruction;
  return frame;
}

TEST_F(EventTest, DuplicateFrameRemoval) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<RurereFrame>> frames;
    std::optional<Value::Dictionary> registers;
    std::size_t remaining;
  };
  // In the first case the middle frame is the duplicate: its symbol 0x2 is also the last frame's,
  // and its instruction 0xb equals the lr register, so three frames become two. The other cases
  // each break one condition: too few frames, no registers, different symbols (0x2 and 0x3), or an
  // lr of 0xd that matches no frame. Their count must not change.
  const Case cases[] = {
      {"duplicate",
       {frameAt("0x1", "0xa"), frameAt("0x2", "0xb"), frameAt("0x2", "0xc")},
       Value::Dictionary{{"lr", "0xb"}},
       2},
      {"one frame", {frameAt("0x2", "0xb")}, Value::Dictionary{{"lr", "0xb"}}, 1},
      {"no registers", {frameAt("0x2", "0xb"), frameAt("0x2", "0xc")}, std::nullopt, 2},
      {"other symbol",
       {frameAt("0x2", "0xb"), frameAt("0x3", "0xc")},
       Value::Dictionary{{"lr", "0xb"}},
       2},
      {"other lr",
       {frameAt("0x2", "0xb"), frameAt("0x2", "0xc")},
       Value::Dictionary{{"lr", "0xd"}},
       2},
  };
  for (const auto& c : cases) {
    RurereStacktrace trace(c.frames, c.registers);
    // Taken before the removal and compared by pointer: the last frame has to survive, so dropping
    // it in place of its duplicate would fail even with the right count.
    const auto last = trace.frames.back();
    trace.fixDuplicateFrames();
    EXPECT_EQ(trace.frames.size(), c.remaining) << c.name;
    EXPECT_EQ(trace.frames.back(), last) << c.name;
  }
}

TEST_F(EventTest, AppHangAndDiagnosticsEvents) {
  const auto exceptionOf = [](const char* type, const char* mechanism) {
    auto e = std::make_shared<RurereException>("v", type);
    if (mechanism != nullptr) e->mechanism = std::make_shared<RurereMechanism>(mechanism);
    return e;
  };
  RurereEvent event;
  EXPECT_FALSE(event.isAppHangEvent());
  EXPECT_FALSE(event.isMetricKitEvent());
  event.exceptions = std::vector{exceptionOf("App Hanging", nullptr)};
  EXPECT_TRUE(event.isAppHangEvent());
  // A second exception turns the answer to false even though both have the matching type: an app
  // hang event has exactly one exception.
  event.exceptions->push_back(exceptionOf("App Hanging", nullptr));
  EXPECT_FALSE(event.isAppHangEvent());

  struct Case {
    const char* mechanism;
    bool metricKit;
  };
  // The mechanism decides, and the match is case-sensitive: "mx_cpu_exception" counts and
  // "MX_CPU_EXCEPTION" does not. The null entry builds an exception without a mechanism, which
  // must give false and not be dereferenced.
  const Case cases[] = {{"mx_disk_write_exception", true},
                        {"mx_cpu_exception", true},
                        {"mx_hang_diagnostic", true},
                        {"MXCrashDiagnostic", true},
                        {"MX_CPU_EXCEPTION", false},
                        {"signal", false},
                        {nullptr, false}};
  for (const auto& c : cases) {
    event.exceptions = std::vector{exceptionOf("t", c.mechanism)};
    EXPECT_EQ(event.isMetricKitEvent(), c.metricKit) << (c.mechanism ? c.mechanism : "none");
  }
  // As with app hangs, two exceptions give false, although either one alone would match.
  event.exceptions =
      std::vector{exceptionOf("t", "mx_cpu_exception"), exceptionOf("t", "mx_cpu_exception")};
  EXPECT_FALSE(event.isMetricKitEvent());
}

}  // namespace
}  // namespace rurere
