// Envelopes: header and item header dictionaries, the byte layout written,
// reading bytes back (also malformed ones), the item factories, data
// categories, discard reasons and client reports.
#include "telemetry/rurere/transport/envelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/transport/client_report.h"
#include "telemetry/rurere/transport/data_category.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using ByteData = std::vector<std::uint8_t>;

// Copies the characters one to one with no terminator, so newlines inside a test string stay in
// the data and its size is the payload length.
ByteData bytes(std::string_view text) {
  return ByteData(text.begin(), text.end());
}

std::string text(const ByteData& data) {
  return std::string(data.begin(), data.end());
}

// The same 32 hex digits are spelled out in the expected strings below, and the trace contexts
// reuse this value as their trace id, so changing it means changing those strings too.
const RurereId kEventId = RurereId::initWithUUIDString("0123456789abcdef0123456789abcdef");

// Takes the declared length from the payload itself, so header and data agree. Cases that need a
// wrong or missing length write their raw text by hand instead. The payload is copied, so the view
// need not outlive the call.
std::shared_ptr<const RurereEnvelopeItem> rawItem(std::string type, std::string_view payload) {
  return std::make_shared<const RurereEnvelopeItem>(
      std::make_shared<const RurereEnvelopeItemHeader>(std::move(type), payload.size()),
      bytes(payload));
}

// Gives each test a fixed clock and a log collector. The literal 2024-05-06T07:08:09.123Z and the
// client report's timestamp 1714979289.123 are the same instant, read from this clock.
class EnvelopeTest : public ::testing::Test {
 protected:
  testing::ClockAndLog env_;
};

// Compares the dumped text and not parsed values, so the key order is part of what is checked:
// type, filename, content_type, length, then attachment_type.
TEST_F(EnvelopeTest, ItemHeadersSerializeTheirFields) {
  struct Case {
    std::shared_ptr<const RurereEnvelopeItemHeader> header;
    std::string json;
  };
  // An absent filename or content type leaves no key behind, while a length of 0 is still written.
  // The fourth case names no attachment type and gets "event.attachment" as the default; the fifth
  // overrides it.
  const Case cases[] = {
      {std::make_shared<RurereEnvelopeItemHeader>("event", 12), R"({"type":"event","length":12})"},
      {std::make_shared<RurereEnvelopeItemHeader>("statsd", 3, std::nullopt,
                                                  "application/octet-stream"),
       R"({"type":"statsd","content_type":"application/octet-stream","length":3})"},
      {std::make_shared<RurereEnvelopeItemHeader>("attachment", 0, "a.txt", "text/plain"),
       R"({"type":"attachment","filename":"a.txt","content_type":"text/plain","length":0})"},
      {std::make_shared<RurereEnvelopeAttachmentHeader>("attachment", 5),
       R"({"type":"attachment","length":5,"attachment_type":"event.attachment"})"},
      {std::make_shared<RurereEnvelopeAttachmentHeader>(
           "attachment", 5, "view.json", "application/json", RurereAttachmentType::viewHierarchy),
       R"({"type":"attachment","filename":"view.json","content_type":"application/json",)"
       R"("length":5,"attachment_type":"event.view_hierarchy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(platform::Value(c.header->serialize()).dumpJSON(), c.json);
  }
}

// The header is one line of JSON. Each item then adds a newline, its own header line, another
// newline and the raw payload. Nothing follows the last payload, so an envelope without items is
// just "{}".
TEST_F(EnvelopeTest, WritesHeaderAndItemsByteForByte) {
  // The arguments left as nullopt must not show up in the written trace: the expected text has
  // trace_id, public_key, release and sampled, and no other trace key.
  auto traceContext = std::make_shared<const RurereTraceContext>(
      kEventId, "public", "app@1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "true",
      std::nullopt);
  struct Case {
    const char* name;
    std::shared_ptr<RurereEnvelopeHeader> header;
    RurereEnvelope::Items items;
    std::string expected;
  };
  auto withSentAt = std::make_shared<RurereEnvelopeHeader>(kEventId, std::nullopt, traceContext);
  // The send time is a plain field set after construction, and the writer puts it last in the
  // header, after the trace.
  withSentAt->sentAt = env_.clock->date();
  // In the third case item "b" holds the four bytes x, newline, y, newline. The separator before
  // the next item header adds one more, which is why two newlines stand together there. The empty
  // items "a" and "c" still get the newline that ends their header line.
  const Case cases[] = {
      {"no items",
       std::make_shared<RurereEnvelopeHeader>(std::nullopt, std::nullopt, nullptr),
       {},
       "{}"},
      {"one item",
       std::make_shared<RurereEnvelopeHeader>(kEventId, std::nullopt, nullptr),
       {rawItem("event", R"({"a":1})")},
       "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n"
       "{\"type\":\"event\",\"length\":7}\n{\"a\":1}"},
      {"empty payloads and newlines in payloads",
       std::make_shared<RurereEnvelopeHeader>(std::nullopt, std::nullopt, nullptr),
       {rawItem("a", ""), rawItem("b", "x\ny\n"), rawItem("c", "")},
       "{}\n{\"type\":\"a\",\"length\":0}\n\n{\"type\":\"b\",\"length\":4}\nx\ny\n\n"
       "{\"type\":\"c\",\"length\":0}\n"},
      {"trace and sent_at",
       withSentAt,
       {rawItem("session", "{}")},
       "{\"event_id\":\"0123456789abcdef0123456789abcdef\",\"trace\":{\"trace_id\":"
       "\"0123456789abcdef0123456789abcdef\",\"public_key\":\"public\",\"release\":\"app@1\","
       "\"sampled\":\"true\"},\"sent_at\":\"2024-05-06T07:08:09.123Z\"}\n"
       "{\"type\":\"session\",\"length\":2}\n{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RurereEnvelope envelope(c.header, c.items);
    const auto data = RurereSerialization::dataWithEnvelope(envelope);
    // Writing returns an empty result on failure, so this has to stop the test before the result
    // is dereferenced.
    ASSERT_TRUE(data);
    EXPECT_EQ(text(*data), c.expected);
  }
}

// The headers built directly in the byte layout test pass no SDK info and write no "sdk" key. A
// header from empty() fills it in, and the version literal here has to move together with the
// SDK's own version.
TEST_F(EnvelopeTest, HeadersFromIdsCarryThisSdk) {
  const auto header = RurereEnvelopeHeader::empty();
  EXPECT_FALSE(header->eventId());
  ASSERT_TRUE(header->sdkInfo());
  EXPECT_EQ(header->sdkInfo()->name(), "rurere.cocoa");
  EXPECT_EQ(header->sdkInfo()->version(), "8.26.0");

  const RurereEnvelope envelope(header, RurereEnvelope::Items{});
  // Parsed instead of compared as text, so this test depends on the values and not on the key
  // order.
  const auto json = nlohmann::json::parse(text(*RurereSerialization::dataWithEnvelope(envelope)));
  EXPECT_EQ(json["sdk"]["name"], "rurere.cocoa");
  EXPECT_EQ(json["sdk"]["version"], "8.26.0");
  EXPECT_FALSE(json.contains("event_id"));
}

// Writes, reads and writes again. Field checks come first so that a failure points at the part
// that was lost; the byte comparison at the end covers whatever they miss.
TEST_F(EnvelopeTest, RoundTripKeepsHeaderAndItems) {
  auto traceContext = std::make_shared<const RurereTraceContext>(
      kEventId, "public", "app@1", "prod", "Checkout", "vip", "0.25", "false", "r1");
  auto header = RurereEnvelopeHeader::initWithId(kEventId, traceContext);
  header->sentAt = env_.clock->date();
  // Holds newlines (0x0A), a zero byte and a byte that is not valid UTF-8. The fourth and fifth
  // bytes are a newline and an opening brace, which look like the start of another item header. A
  // reader that split on newlines would cut here; one that trusts the declared length of 6 does
  // not.
  const ByteData binary = {0x00, 0x0A, 0xFF, 0x0A, 0x7B, 0x0A};
  RurereEnvelope::Items items = {
      rawItem("event", R"({"level":"fatal"})"),
      std::make_shared<const RurereEnvelopeItem>(
          std::make_shared<const RurereEnvelopeAttachmentHeader>(
              "attachment", binary.size(), "dump.bin", "application/octet-stream",
              RurereAttachmentType::viewHierarchy),
          binary),
      rawItem("client_report", ""),
      rawItem("statsd", "a:1|c\n"),
  };
  const RurereEnvelope envelope(header, items);
  const auto data = RurereSerialization::dataWithEnvelope(envelope);
  ASSERT_TRUE(data);

  std::string error;
  const auto read = RurereSerialization::envelopeWithData(*data, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->header()->eventId(), kEventId);
  ASSERT_TRUE(read->header()->sdkInfo());
  EXPECT_EQ(read->header()->sdkInfo()->name(), "rurere.cocoa");
  ASSERT_TRUE(read->header()->traceContext());
  // The two contexts are separate objects, so their serialized dictionaries are compared instead
  // of the pointers.
  EXPECT_EQ(read->header()->traceContext()->serialize(), traceContext->serialize());
  // Exact equality holds because the clock's time has whole milliseconds and sent_at is written
  // with three decimals. A finer time would be rounded on the way through the text.
  EXPECT_EQ(read->header()->sentAt, header->sentAt);
  ASSERT_EQ(read->items().size(), items.size());
  // Items must come back in the order they were written. Index 2 is the empty payload, which sits
  // between two others and so also checks that a zero length does not shift what follows.
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read->items()[i]->header()->serialize(), items[i]->header()->serialize());
    EXPECT_EQ(read->items()[i]->data(), items[i]->data());
  }
  // The reader has to pick the attachment header class from what it read. With the plain item
  // header the cast gives null, and the attachment type would be lost on the next write.
  const auto* attachment =
      dynamic_cast<const RurereEnvelopeAttachmentHeader*>(read->items()[1]->header().get());
  ASSERT_NE(attachment, nullptr);
  EXPECT_EQ(attachment->attachmentType(), RurereAttachmentType::viewHierarchy);
  // Written again, the same bytes.
  EXPECT_EQ(RurereSerialization::dataWithEnvelope(*read), data);
}

// Input here is written by hand, so it can break the rules that the writer keeps. No case loses
// the whole envelope: each has at least one item complete before anything goes wrong.
TEST_F(EnvelopeTest, ReadingFollowsTheLayoutRules) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::pair<std::string, std::string>> items;  // type, payload
  };
  // In the third case five newlines follow the header of "a": the first ends the header line, the
  // next three are the payload of length 3, and the fifth separates the items. In the fourth case
  // "b" has no length and counts as empty, so {"k":1} is read as a header. It has no type, reading
  // ends there, and "c" is never reached.
  const Case cases[] = {
      {"empty last item, final newline", "{}\n{\"type\":\"a\",\"length\":0}\n", {{"a", ""}}},
      {"last item header without newline", "{}\n{\"type\":\"a\"}", {{"a", ""}}},
      {"payload cut by length, not newline",
       "{}\n{\"type\":\"a\",\"length\":3}\n\n\n\n\n{\"type\":\"b\",\"length\":1}\nz",
       {{"a", "\n\n\n"}, {"b", "z"}}},
      {"missing length makes the payload the next header; no type ends reading",
       "{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"type\":\"b\"}\n{\"k\":1}\n{\"type\":\"c\"}",
       {{"a", "x"}, {"b", ""}}},
      {"missing type keeps items before it",
       "{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"length\":1}\ny",
       {{"a", "x"}}},
      {"header with no payload keeps items before it",
       "{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"type\":\"b\",\"length\":4}",
       {{"a", "x"}}},
      {"declared length past the end keeps items before it",
       "{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"type\":\"b\",\"length\":40}\nshort",
       {{"a", "x"}}},
      {"content type without filename is not kept",
       "{}\n{\"type\":\"a\",\"length\":1,\"content_type\":\"text/plain\"}\nx",
       {{"a", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto envelope = RurereSerialization::envelopeWithData(bytes(c.data));
    ASSERT_TRUE(envelope);
    // Must hold before the loop, which indexes the envelope's items by the expected count.
    ASSERT_EQ(envelope->items().size(), c.items.size());
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      EXPECT_EQ(envelope->items()[i]->header()->type(), c.items[i].first);
      EXPECT_EQ(text(envelope->items()[i]->data()), c.items[i].second);
      // Holds for the whole table. The last case is the one that sends a content type, and without
      // a filename beside it the reader drops it.
      EXPECT_FALSE(envelope->items()[i]->header()->contentType());
    }
  }
}

// Checks both ways a fault is reported, the error string and the log, and whether the items read
// before it are handed back.
TEST_F(EnvelopeTest, ReaderReportsWhyItStopped) {
  struct Case {
    std::string data;
    bool envelope;  // whether items before the fault survive
    std::string message;
  };
  // The position and the kind of fault decide what survives. A missing type or payload after a
  // good item returns the items so far, but item header text that does not parse discards the
  // envelope even though "x" was read before it. A header line needs its newline, so a lone
  // {"event_id":"x"} counts as no header. The length 18446744073709551615 is the largest 64-bit
  // value: added to an offset it would wrap to a small number, so it is compared with the 2 bytes
  // that remain.
  const Case cases[] = {
      {"", false, "Invalid envelope. No header found."},
      {"{\"event_id\":\"x\"}", false, "Invalid envelope. No header found."},
      {"{}\n", false, "Envelope has no items."},
      {"{nope\n{\"type\":\"a\"}", false, "Failed to parse envelope header "},
      {"[1]\n{\"type\":\"a\"}", false, "Failed to parse envelope header "},
      {"{}\n{\"type\":\"a\",\"length\":1}\nx\n{broken\n", false,
       "Failed to parse envelope item header "},
      {"{}\n\"text\"\n", false, "Failed to parse envelope item header "},
      // Deep nesting is refused before any value tree is built.
      {"{}\n" + std::string(100000, '[') + std::string(100000, ']'), false,
       "Failed to parse envelope item header JSON nested deeper than 512 levels"},
      {std::string(50000, '[') + std::string(50000, ']') + "\n{\"type\":\"a\"}", false,
       "Failed to parse envelope header JSON nested deeper than 512 levels"},
      {"{}\n{\"length\":0}", false, "Envelope item type is required."},
      {"{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"length\":1}\ny", true,
       "Envelope item type is required."},
      {"{}\n{\"type\":\"a\",\"length\":1}\nx\n{\"type\":\"b\",\"length\":4}", true,
       "Envelope item has no data but header indicates it's length is 4."},
      {"{}\n{\"type\":\"a\",\"length\":-1}\nxx", false,
       "Envelope item length is not an unsigned integer."},
      {"{}\n{\"type\":\"a\",\"length\":18446744073709551615}\nxx", false,
       "Envelope item length 18446744073709551615 exceeds the remaining 2 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // Cleared for each case, otherwise a message left by an earlier case could satisfy the checks
    // below.
    env_.log->clear();
    std::string error;
    const auto envelope = RurereSerialization::envelopeWithData(bytes(c.data), &error);
    EXPECT_EQ(envelope != nullptr, c.envelope);
    // Compared by prefix because the parse errors append a detail after the fixed text.
    EXPECT_TRUE(error.starts_with(c.message)) << error;
    EXPECT_TRUE(env_.log->contains(c.message));
    // A null envelope must also leave one of these three lines in the log. For the "{nope" case
    // its own message is none of them, so a second line has to follow the first.
    if (!envelope) {
      EXPECT_TRUE(env_.log->contains("Invalid envelope. No header found.") ||
                  env_.log->contains("Envelope has no items.") ||
                  env_.log->contains("Failed to parse envelope item header "));
    }
  }
  // The item readers' messages are bare, without the file-and-line prefix.
  env_.log->clear();
  RurereSerialization::envelopeWithData(bytes("{}\n{\"length\":0}"));
  EXPECT_EQ(env_.log->lines().at(0), "[Rurere] [error] Envelope item type is required.");
  // A parse error names its kind and position, never the bytes read.
  env_.log->clear();
  // The header line is an object whose key string is cut off by the newline, so the parser fails
  // while it is inside the text that must not be logged.
  RurereSerialization::envelopeWithData(bytes("{\"secret-token\n{}"));
  EXPECT_FALSE(env_.log->contains("secret-token"));
}

// Absent keys must stay absent after reading: the reader does not fill in this SDK's name, an id
// or a time, unlike the headers made by the factories.
TEST_F(EnvelopeTest, HeaderFieldsAreReadOnlyWhenPresent) {
  const auto plain = RurereSerialization::envelopeWithData(bytes("{}\n{\"type\":\"a\"}"));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->header()->eventId());
  EXPECT_FALSE(plain->header()->sdkInfo());
  EXPECT_FALSE(plain->header()->traceContext());
  EXPECT_FALSE(plain->header()->sentAt);

  // The id is given here in its dashed form and must equal the same id written without dashes.
  const auto full = RurereSerialization::envelopeWithData(bytes(
      R"({"event_id":"01234567-89ab-cdef-0123-456789abcdef","sdk":{"name":"n","version":"v"},)"
      R"("trace":{"trace_id":"0123456789abcdef0123456789abcdef"},"sent_at":"2024-05-06T07:08:09Z"})"
      "\n{\"type\":\"a\"}"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->header()->eventId(), kEventId);
  EXPECT_EQ(full->header()->sdkInfo()->name(), "n");
  EXPECT_EQ(full->header()->sdkInfo()->version(), "v");
  // A trace without a public key is no trace context.
  EXPECT_FALSE(full->header()->traceContext());
  // The input has no fraction of a second, so this also shows that reading accepts such a date and
  // that formatting it again adds ".000".
  EXPECT_EQ(iso8601_string_from_date(*full->header()->sentAt), "2024-05-06T07:08:09.000Z");

  // The attachment type ends in a blank, so it matches no known name exactly. The reader then
  // falls back to the plain event attachment instead of failing the item.
  const auto attachment = RurereSerialization::envelopeWithData(
      bytes("{}\n{\"type\":\"attachment\",\"length\":1,\"filename\":\"f\","
            "\"attachment_type\":\"event.view_hierarchy \"}\nx"));
  ASSERT_TRUE(attachment);
  const auto* header =
      dynamic_cast<const RurereEnvelopeAttachmentHeader*>(attachment->items()[0]->header().get());
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->filename(), "f");
  EXPECT_EQ(header->attachmentType(), RurereAttachmentType::eventAttachment);
}

// Covers the normal path first, then an event that cannot be written as JSON and is replaced by a
// small event that says so, which keeps the failure visible on the receiving side.
TEST_F(EnvelopeTest, EventItemsAreTypedAndReplacedWhenNotJSON) {
  RurereEvent event(RurereEventLevel::error);
  event.eventId = kEventId;
  const auto envelope = RurereEnvelope::initWithEvent(event);
  EXPECT_EQ(envelope->header()->eventId(), kEventId);
  ASSERT_EQ(envelope->items().size(), 1u);
  const auto& item = *envelope->items()[0];
  EXPECT_EQ(item.header()->type(), "event");
  // The length must be the number of bytes of the serialized payload, since the reader cuts the
  // payload by it.
  EXPECT_EQ(item.header()->length(), item.data().size());
  EXPECT_EQ(nlohmann::json::parse(text(item.data()))["event_id"],
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(RurereSerialization::levelFromData(item.data()), RurereEventLevel::error);

  // The item type follows the event's own type when it has one and is "event" otherwise.
  event.type = "transaction";
  EXPECT_EQ(RurereEnvelopeItem::initWithEvent(event)->header()->type(), "transaction");

  RurereEvent broken(RurereEventLevel::fatal);
  broken.message = std::make_shared<RurereMessage>("boom");
  broken.releaseName = "app@1";
  broken.environment = "prod";
  // JSON has no way to write NaN, so this one value makes the entire event unwritable.
  broken.extra = platform::ValueDictionary{{"bad", std::numeric_limits<double>::quiet_NaN()}};
  const auto replaced = RurereEnvelopeItem::initWithEvent(broken);
  EXPECT_TRUE(env_.log->contains("Dictionary is not a valid JSON object."));
  const auto json = nlohmann::json::parse(text(replaced->data()));
  // The replacement has its own level: the broken event was fatal, yet "warning" is sent. Release
  // and environment are carried over, and "extra" is left out because it holds the value that
  // failed.
  EXPECT_EQ(json["level"], "warning");
  EXPECT_EQ(json["release"], "app@1");
  EXPECT_EQ(json["environment"], "prod");
  EXPECT_EQ(json["platform"], "cocoa");
  EXPECT_FALSE(json.contains("extra"));
  // The text embeds a description of the original message object, so "boom" can still be found in
  // it.
  const std::string message = json["message"]["formatted"];
  EXPECT_TRUE(message.starts_with("JSON conversion error for event with message: '<RurereMessage"))
      << message;
  EXPECT_NE(message.find("boom"), std::string::npos);
  EXPECT_EQ(replaced->header()->type(), "event");
}

TEST_F(EnvelopeTest, SessionFeedbackAndClientReportItems) {
  const auto session = RurereSession::initWithReleaseName("app@1", "did");
  // One envelope takes several sessions, one item for each, and has no event id because it belongs
  // to no event.
  const auto sessions = RurereEnvelope::initWithSessions({session, session->copy()});
  EXPECT_FALSE(sessions->header()->eventId());
  ASSERT_EQ(sessions->items().size(), 2u);
  const auto read = RurereSerialization::sessionWithData(sessions->items()[0]->data());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sessionId(), session->sessionId());
  EXPECT_EQ(RurereEnvelope::initWithSession(*session)->items()[0]->header()->type(), "session");

  // The email is left unset and still written, as an empty string, while the id goes into both the
  // envelope header and the payload.
  RurereUserFeedback feedback(kEventId);
  feedback.name = "Ann";
  feedback.comments = "It broke";
  const auto feedbackEnvelope = RurereEnvelope::initWithUserFeedback(feedback);
  EXPECT_EQ(feedbackEnvelope->header()->eventId(), kEventId);
  EXPECT_EQ(feedbackEnvelope->items()[0]->header()->type(), "user_report");
  EXPECT_EQ(text(feedbackEnvelope->items()[0]->data()),
            R"({"event_id":"0123456789abcdef0123456789abcdef","email":"","name":"Ann",)"
            R"("comments":"It broke"})");

  const RurereClientReport report(
      {RurereDiscardedEvent(RurereDiscardReason::rateLimitBackoff, RurereDataCategory::error, 3),
       RurereDiscardedEvent(RurereDiscardReason::cacheOverflow, RurereDataCategory::session, 1)});
  const auto reportItem = RurereEnvelopeItem::initWithClientReport(report);
  EXPECT_EQ(reportItem->header()->type(), "client_report");
  // ordered_json keeps the keys as they were written. The plain json type sorts them, so the dump
  // below would start with "category" instead of "reason".
  const auto reportJSON = nlohmann::ordered_json::parse(text(reportItem->data()));
  EXPECT_DOUBLE_EQ(reportJSON["timestamp"].get<double>(), 1714979289.123);
  EXPECT_EQ(reportJSON["discarded_events"].dump(),
            R"([{"reason":"ratelimit_backoff","category":"error","quantity":3},)"
            R"({"reason":"cache_overflow","category":"session","quantity":1}])");
  // A report without discarded events still writes the key, with an empty array, so a reader can
  // rely on it being there.
  const auto empty = platform::Value(RurereClientReport({}).serialize());
  EXPECT_EQ(*empty.find("discarded_events"), platform::Value::array());
}

// The limit is inclusive for both sources: 5 bytes pass a limit of 5 and 6 do not, and the 10-byte
// file passes a limit of 10 but not of 9. A dropped attachment gives a null item and a log line,
// not an error.
TEST_F(EnvelopeTest, AttachmentsUpToTheLimitAreKept) {
  const pexamo::test::TempDir dir("rurere-envelope");
  const auto path = dir.writeFile("log.txt", "0123456789");
  struct Case {
    const char* name;
    RurereAttachment attachment;
    std::uint64_t limit;
    bool kept;
    // Null for the kept cases, which skips the log check.
    const char* message;
  };
  const Case cases[] = {
      {"bytes at the limit",
       RurereAttachment(std::make_shared<const ByteData>(bytes("12345")), "b.txt", "text/plain"), 5,
       true, nullptr},
      {"bytes over the limit",
       RurereAttachment(std::make_shared<const ByteData>(bytes("123456")), "b.txt"), 5, false,
       "Dropping attachment with filename 'b.txt', because the size of the passed data with 6 "
       "bytes is bigger than the maximum allowed attachment size of 5 bytes."},
      {"file at the limit", RurereAttachment::initWithPath(path.string()), 10, true, nullptr},
      {"file over the limit", RurereAttachment::initWithPath(path.string()), 9, false,
       "Dropping attachment, because the size of the it located at '"},
      {"missing file", RurereAttachment::initWithPath((dir / "missing").string()), 100, false,
       "Couldn't check file size of attachment with path: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.log->clear();
    const auto item = RurereEnvelopeItem::initWithAttachment(c.attachment, c.limit);
    // Compares against the expected outcome and not just for null, so a case that should be
    // dropped fails here when an item comes back.
    ASSERT_EQ(item != nullptr, c.kept);
    if (c.message) {
      EXPECT_TRUE(env_.log->contains(c.message));
    }
    if (!item) continue;
    EXPECT_EQ(item->header()->type(), "attachment");
    EXPECT_EQ(item->header()->length(), item->data().size());
    // The item header repeats what the attachment holds. For the path cases this compares with
    // whatever filename the attachment took from its path.
    EXPECT_EQ(item->header()->filename(), c.attachment.filename());
    EXPECT_EQ(item->header()->contentType(), c.attachment.contentType());
  }
}

// The numbers are written out instead of using the enumerators, so reordering the enum or
// inserting a value in the middle fails here.
TEST(DataCategoryTest, NamesAndMappings) {
  struct Category {
    std::uint64_t value;
    const char* name;
  };
  const Category categories[] = {{0, ""},
                                 {1, "default"},
                                 {2, "error"},
                                 {3, "session"},
                                 {4, "transaction"},
                                 {5, "attachment"},
                                 {6, "user_report"},
                                 {7, "profile"},
                                 {8, "metric_bucket"},
                                 {9, "replay"},
                                 {10, "unknown"}};
  // Each name must map back to its number, which works for 0 as well: the empty name stands for
  // that category.
  for (const auto& c : categories) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(data_category_name(static_cast<RurereDataCategory>(c.value)), c.name);
    EXPECT_EQ(data_category_for_name(c.name), static_cast<RurereDataCategory>(c.value));
  }
  // A number past the last category has no name, whereas a name that is not known gives the
  // unknown category. Matching is case-sensitive, so "Error" is not "error", and "replay_video" is
  // an item type and not a category name.
  EXPECT_EQ(data_category_name(static_cast<RurereDataCategory>(11)), "");
  EXPECT_EQ(data_category_for_name("Error"), RurereDataCategory::unknown);
  EXPECT_EQ(data_category_for_name("replay_video"), RurereDataCategory::unknown);
  EXPECT_EQ(data_category_for_number(9), RurereDataCategory::replay);
  EXPECT_EQ(data_category_for_number(0), RurereDataCategory::all);
  // Numbers beyond the last category become unknown instead of being cast to a value that has no
  // enumerator.
  EXPECT_EQ(data_category_for_number(10), RurereDataCategory::unknown);
  EXPECT_EQ(data_category_for_number(1000), RurereDataCategory::unknown);

  struct ItemType {
    const char* type;
    RurereDataCategory category;
  };
  // Item types and category names are separate vocabularies. "user_report" and "replay" both name
  // a category in the table above, yet as item types they fall to the default category, as do the
  // empty type and "client_report". Replays are recognized by "replay_video".
  const ItemType itemTypes[] = {
      {"event", RurereDataCategory::error},
      {"session", RurereDataCategory::session},
      {"transaction", RurereDataCategory::transaction},
      {"attachment", RurereDataCategory::attachment},
      {"profile", RurereDataCategory::profile},
      {"replay_video", RurereDataCategory::replay},
      {"statsd", RurereDataCategory::metricBucket},
      {"user_report", RurereDataCategory::defaultCategory},
      {"client_report", RurereDataCategory::defaultCategory},
      {"replay", RurereDataCategory::defaultCategory},
      {"", RurereDataCategory::defaultCategory},
  };
  for (const auto& c : itemTypes) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(data_category_for_item_type(c.type), c.category);
  }
}

TEST(DataCategoryTest, DiscardReasonNames) {
  // Listed in the order of the enum's values, so the index doubles as the numeric reason in the
  // loop.
  const char* names[] = {"before_send",       "event_processor",  "sample_rate",
                         "network_error",     "queue_overflow",   "cache_overflow",
                         "ratelimit_backoff", "insufficient_data"};
  for (std::uint64_t i = 0; i < 8; ++i) {
    EXPECT_EQ(discard_reason_name(static_cast<RurereDiscardReason>(i)), names[i]);
  }
  // An out-of-range reason takes the name of reason 0, unlike an out-of-range category, which has
  // an empty name.
  EXPECT_EQ(discard_reason_name(static_cast<RurereDiscardReason>(8)), "before_send");
}

TEST_F(EnvelopeTest, JSONWriterAndEventPayloadReaders) {
  // "b" stays before "a": the writer keeps insertion order and does not sort the keys.
  EXPECT_EQ(text(*RurereSerialization::dataWithJSONObject({{"b", 1}, {"a", "x"}})),
            R"({"b":1,"a":"x"})");
  struct Invalid {
    const char* name;
    platform::ValueDictionary dict;
  };
  // Each dictionary has one thing JSON cannot hold. Dates and bytes are refused, not converted, so
  // callers must turn them into text beforehand. The array case shows that nested values are
  // checked too, and the last one that keys have to be strings.
  const Invalid invalid[] = {
      {"date", {{"d", platform::Value(env_.clock->date())}}},
      {"bytes", {{"b", platform::Value(ByteData{1, 2})}}},
      {"nan", {{"n", std::nan("")}}},
      {"nested infinity",
       {{"a", platform::Value::array({1, std::numeric_limits<double>::infinity()})}}},
      {"number key", platform::ValueDictionary{{platform::Value(1), "x"}}},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    env_.log->clear();
    // An invalid dictionary gives no data at all, not a partial object.
    EXPECT_FALSE(RurereSerialization::dataWithJSONObject(c.dict));
    EXPECT_TRUE(env_.log->contains("Dictionary is not a valid JSON object."));
  }

  struct Level {
    const char* data;
    RurereEventLevel level;
  };
  // "none" is a level of its own and is returned as such. An unknown name, a number, a missing key
  // and text that is not JSON all give error.
  const Level levels[] = {
      {R"({"level":"debug"})", RurereEventLevel::debug},
      {R"({"level":"fatal"})", RurereEventLevel::fatal},
      {R"({"level":"none"})", RurereEventLevel::none},
      {R"({"level":"loud"})", RurereEventLevel::error},
      {R"({"level":3})", RurereEventLevel::error},
      {"{}", RurereEventLevel::error},
      {"not json", RurereEventLevel::error},
  };
  for (const auto& c : levels) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(RurereSerialization::levelFromData(bytes(c.data)), c.level);
  }
  // The log was last cleared before the number-key case, so this line comes from reading one of
  // the levels above.
  EXPECT_TRUE(env_.log->contains("Failed to retrieve event level from envelope item data: "));

  EXPECT_EQ(RurereSerialization::deserializeEventEnvelopeItem(bytes(R"({"a":[1]})")),
            platform::Value::dictionary({{"a", platform::Value::array({1})}}));
  // An unfinished object gives an empty result and a log line; nothing of it is returned.
  EXPECT_FALSE(RurereSerialization::deserializeEventEnvelopeItem(bytes("{")));
  EXPECT_TRUE(env_.log->contains("Failed to deserialize envelope item data: "));
}

}  // namespace
}  // namespace rurere
