// The scope: what it adds to events and sessions, its breadcrumb ring and
// what its observers are told.
#include "telemetry/rurere/scope/scope.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "telemetry/rurere/session/rurere_session.h"

namespace rurere {
namespace {

// These tests fill a scope through its setters, then check what reaches an event, a session, a
// copy or the serialized form, and what observers were told on the way. Breadcrumbs built by the
// first helper carry numbered or named messages, and the second helper reduces a list to those
// messages so that order and eviction can be compared directly. A recording observer logs
// callbacks in call order. Each test builds its own scope, so no state passes between tests.
std::shared_ptr<RurereBreadcrumb> crumb(const std::string& message) {
  auto result = std::make_shared<RurereBreadcrumb>(RurereEventLevel::info, "test");
  result->message = message;
  return result;
}

// A breadcrumb without a message becomes an empty string, so the result keeps one entry per
// breadcrumb and positions still match. The pointers themselves must not be null, as each is
// dereferenced.
std::vector<std::string> messages(const std::vector<std::shared_ptr<RurereBreadcrumb>>& crumbs) {
  std::vector<std::string> result;
  for (const auto& c : crumbs) result.push_back(c->message.value_or(""));
  return result;
}

// Records the observer calls by name, with the tags it was told.
class RecordingObserver final : public RurereScopeObserver {
 public:
  void setUser(const std::shared_ptr<RurereUser>&) override { calls.push_back("setUser"); }
  // Each call overwrites the stored tags, so a test sees the latest collection, not a history.
  // This is how a setter that passed on only the changed tag would be noticed.
  void setTags(const std::optional<std::map<std::string, std::string>>& value) override {
    calls.push_back("setTags");
    tags = value;
  }
  void setExtras(const std::optional<platform::ValueDictionary>&) override {
    calls.push_back("setExtras");
  }
  void setContext(const std::optional<platform::ValueDictionary>& value) override {
    calls.push_back("setContext");
    context = value;
  }
  void setDist(const std::optional<std::string>&) override { calls.push_back("setDist"); }
  void setEnvironment(const std::optional<std::string>&) override {
    calls.push_back("setEnvironment");
  }
  void setFingerprint(const std::optional<std::vector<std::string>>&) override {
    calls.push_back("setFingerprint");
  }
  void setLevel(RurereEventLevel) override { calls.push_back("setLevel"); }
  // The payload is dropped; the ring test needs only the number of calls.
  void addSerializedBreadcrumb(const platform::ValueDictionary&) override {
    calls.push_back("addSerializedBreadcrumb");
  }
  void clearBreadcrumbs() override { calls.push_back("clearBreadcrumbs"); }
  void clear() override { calls.push_back("clear"); }

  // Call order is kept and repeats are not merged, so comparing the whole vector catches missing,
  // extra and reordered notifications alike.
  std::vector<std::string> calls;
  // Stays empty until the first setTags call, which tells "never notified" apart from "notified
  // with an empty map".
  std::optional<std::map<std::string, std::string>> tags;
  std::optional<platform::ValueDictionary> context;
};

// Two events pass through the same scope. The empty one shows that scope values fill gaps; the
// filled one shows which side wins a conflict. Since the filled event comes second, it also relies
// on the first application leaving the scope's own values in place.
TEST(ScopeTest, ApplyToEventMergesEachFieldWithTheRightSideWinning) {
  RurereScope scope;
  scope.setTags(std::map<std::string, std::string>{{"a", "2"}, {"scope", "s"}});
  scope.setExtras(platform::ValueDictionary{{"x", "scope"}, {"only_scope", 1}});
  scope.setFingerprint(std::vector<std::string>{"scope-fp"});
  scope.setDist("scope-dist");
  scope.setEnvironment("scope-env");
  scope.setLevel(RurereEventLevel::warning);
  auto user = std::make_shared<RurereUser>("scope-user");
  scope.setUser(user);
  scope.setContextValue(platform::ValueDictionary{{"model", "scope"}, {"arch", "x86"}}, "device");
  scope.addBreadcrumb(crumb("one"));

  struct Case {
    std::string name;
    bool eventHasValues;
  };
  for (const Case& c : {Case{"event empty", false}, Case{"event filled", true}}) {
    SCOPED_TRACE(c.name);
    auto event = std::make_shared<RurereEvent>(RurereEventLevel::error);
    if (c.eventHasValues) {
      event->tags = std::map<std::string, std::string>{{"a", "1"}};
      event->extra = platform::ValueDictionary{{"x", "event"}};
      event->fingerprint = std::vector<std::string>{"event-fp"};
      event->dist = "event-dist";
      event->environment = "event-env";
      event->user = std::make_shared<RurereUser>("event-user");
      // An empty list that is present, not an absent one. It counts as a value the event already
      // has, so the scope's single breadcrumb is not added and the size checked below is 0.
      event->breadcrumbs = std::vector<std::shared_ptr<RurereBreadcrumb>>{};
      event->context =
          platform::ValueDictionary{{"device", platform::ValueDictionary{{"model", "event"}}}};
    }
    const auto result = scope.applyToEvent(event, 10);
    // The event is changed in place and the same pointer is returned. Stopping here on a mismatch
    // also keeps the dereferences below from running on a null result.
    ASSERT_EQ(result, event);
    // Tags merge per key: the event's {a: 1} with the scope's {a: 2, scope: s} gives {a: 1, scope:
    // s}. The fingerprint, by contrast, is taken whole from one side.
    EXPECT_EQ(result->tags->at("a"), c.eventHasValues ? "1" : "2");
    EXPECT_EQ(result->tags->at("scope"), "s");
    EXPECT_EQ(*result->extra->find("x")->string(), c.eventHasValues ? "event" : "scope");
    EXPECT_TRUE(result->extra->contains("only_scope"));
    EXPECT_EQ(result->fingerprint->front(), c.eventHasValues ? "event-fp" : "scope-fp");
    EXPECT_EQ(*result->dist, c.eventHasValues ? "event-dist" : "scope-dist");
    EXPECT_EQ(*result->environment, c.eventHasValues ? "event-env" : "scope-env");
    EXPECT_EQ(result->breadcrumbs->size(), c.eventHasValues ? 0u : 1u);
    // The scope wins for user (a copy) and level.
    EXPECT_EQ(result->user->userId(), "scope-user");
    // Pointer inequality shows the event got its own user object, so later edits to the event's
    // user do not reach the scope's.
    EXPECT_NE(result->user, user);
    // The event was created with level error, yet ends as warning in both cases.
    EXPECT_EQ(result->level, RurereEventLevel::warning);
    // Nested contexts merge key by key, the event's entries winning.
    const auto* device = result->context->find("device")->dictionaryValue();
    EXPECT_EQ(*device->find("model")->string(), c.eventHasValues ? "event" : "scope");
    // Only the scope supplies "arch", so finding it in the filled case proves the two "device"
    // dictionaries were merged, not replaced one by the other.
    EXPECT_EQ(*device->find("arch")->string(), "x86");
    // Without a span the trace comes from the propagation context.
    const auto* trace = result->context->find("trace")->dictionaryValue();
    EXPECT_EQ(*trace->find("trace_id")->string(),
              scope.propagationContext().traceId.rurereIdString());
  }
}

// With a span bound, the trace id comes from the tracer instead of the propagation context. An
// error event also takes the tracer's name as its transaction, while an event of type
// "transaction" keeps the name it has but still receives a trace context.
TEST(ScopeTest, BoundTracerNamesNonTransactionEventsAndReplacesTheTrace) {
  RurereScope scope;
  const auto tracer = RurereTracer::make(RurereTransactionContext("checkout", "ui.load"), {});
  scope.setSpan(tracer);

  auto error = std::make_shared<RurereEvent>(RurereEventLevel::error);
  scope.applyToEvent(error, 10);
  EXPECT_EQ(error->transaction, "checkout");
  EXPECT_EQ(*error->context->find("trace")->dictionaryValue()->find("trace_id")->string(),
            tracer->traceId().rurereIdString());

  auto transaction = std::make_shared<RurereEvent>(RurereEventLevel::info);
  // The type is what exempts this event from being renamed to "checkout"; it must be set before
  // the scope is applied.
  transaction->type = "transaction";
  transaction->transaction = "own name";
  scope.applyToEvent(transaction, 10);
  EXPECT_EQ(transaction->transaction, "own name");
  EXPECT_TRUE(transaction->context->contains("trace"));
  tracer->finish();
}

// Two limits act at opposite ends: capacity drops the oldest breadcrumbs as new ones arrive, while
// the limit given to applyToEvent cuts off the newest.
TEST(ScopeTest, BreadcrumbRingKeepsTheNewestAndEventsGetTheOldestUpToTheLimit) {
  struct Case {
    std::int64_t capacity;
    int added;
    std::vector<std::string> kept;
  };
  // With capacity 2, adding 1, 2, 3 evicts 1 and leaves 2, 3. Zero and negative capacities store
  // nothing, and five into five checks the exact fit, where nothing may be evicted yet.
  for (const Case& c : {Case{2, 3, {"2", "3"}}, Case{0, 2, {}}, Case{-1, 2, {}},
                        Case{5, 5, {"1", "2", "3", "4", "5"}}}) {
    SCOPED_TRACE(c.capacity);
    RurereScope scope(c.capacity);
    const auto observer = std::make_shared<RecordingObserver>();
    scope.addObserver(observer);
    for (int i = 1; i <= c.added; ++i) scope.addBreadcrumb(crumb(std::to_string(i)));
    EXPECT_EQ(messages(scope.breadcrumbs()), c.kept);
    // Observers hear of every breadcrumb added, including those that evict another: capacity 2
    // with three additions gives three calls. When the capacity is below 1 nothing is stored and
    // nobody is notified.
    EXPECT_EQ(observer->calls.size(), c.capacity < 1 ? 0u : static_cast<std::size_t>(c.added));
  }
  RurereScope scope(10);
  for (int i = 1; i <= 5; ++i) scope.addBreadcrumb(crumb(std::to_string(i)));
  auto event = std::make_shared<RurereEvent>(RurereEventLevel::error);
  // Five are stored and the limit is 3, so the event gets 1, 2, 3 and not 3, 4, 5.
  scope.applyToEvent(event, 3);
  EXPECT_EQ(messages(*event->breadcrumbs), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(ScopeTest, ObserversHearEachChangeWithTheWholeCollection) {
  RurereScope scope;
  const auto observer = std::make_shared<RecordingObserver>();
  scope.addObserver(observer);

  // An absent map is no change, so observers stay silent.
  scope.setTags(std::nullopt);
  EXPECT_TRUE(observer->calls.empty());
  // The value comes first and the key second: this sets tag "a" to "1". Both parameters take
  // strings, so a swap would compile.
  scope.setTagValue("1", "a");
  // Adds to the existing tags instead of replacing them: {a: 1} plus {b: 2} leaves both.
  scope.setTags(std::map<std::string, std::string>{{"b", "2"}});
  EXPECT_EQ(scope.tags(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(observer->tags, scope.tags());
  scope.removeTagForKey("a");
  EXPECT_EQ(observer->tags, (std::map<std::string, std::string>{{"b", "2"}}));

  scope.setContextValue(platform::ValueDictionary{{"k", 1}}, "one");
  scope.setContextValue(platform::ValueDictionary{{"k", 2}}, "two");
  scope.removeContextForKey("one");
  // Guards the dereferences below, which need at least one context notification to have arrived.
  ASSERT_TRUE(observer->context);
  EXPECT_FALSE(observer->context->contains("one"));
  EXPECT_TRUE(observer->context->contains("two"));

  // Drops the tag and context notifications from above, so that the final comparison covers only
  // the calls that follow.
  observer->calls.clear();
  // Unlike absent tags, a null user is still reported, since it removes the current one.
  scope.setUser(nullptr);
  scope.setDist("d");
  scope.setEnvironment("e");
  scope.setFingerprint(std::vector<std::string>{"f"});
  scope.setLevel(RurereEventLevel::debug);
  // Setting a single extra is announced through setExtras, as there is no callback for one value.
  scope.setExtraValue(platform::Value(1), "x");
  scope.clearBreadcrumbs();
  // Clearing the scope yields a single "clear" and no separate callbacks for the fields or
  // breadcrumbs it empties.
  scope.clear();
  EXPECT_EQ(observer->calls,
            (std::vector<std::string>{"setUser", "setDist", "setEnvironment", "setFingerprint",
                                      "setLevel", "setExtras", "clearBreadcrumbs", "clear"}));
}

TEST(ScopeTest, ClearKeepsReplayIdAndPropagationContext) {
  RurereScope scope;
  scope.setTagValue("1", "a");
  scope.setUser(std::make_shared<RurereUser>("u"));
  scope.setLevel(RurereEventLevel::fatal);
  scope.setReplayId("replay");
  scope.addAttachment(RurereAttachment(std::make_shared<const RurereAttachment::Data>(), "f"));
  // Held by value, so the later comparison is against the id from before the clear.
  const auto trace = scope.propagationContext().traceId;
  scope.clear();
  EXPECT_TRUE(scope.tags().empty());
  EXPECT_EQ(scope.userObject(), nullptr);
  // The level falls back to none, which serialization leaves out; that is why the single-entry
  // check below holds.
  EXPECT_EQ(scope.levelEnum(), RurereEventLevel::none);
  EXPECT_TRUE(scope.attachments().empty());
  EXPECT_EQ(scope.replayId(), "replay");
  EXPECT_EQ(scope.propagationContext().traceId, trace);
  EXPECT_EQ(scope.serialize().size(), 1u);  // only "replay_id"
}

// Tags, breadcrumbs and capacity carry over, but the user is a separate object and the trace id is
// a new one, so work done under the copy is not tied to the original's trace.
TEST(ScopeTest, CopyIsIndependentAndHasItsOwnTrace) {
  RurereScope original(7);
  original.setTagValue("1", "a");
  original.setUser(std::make_shared<RurereUser>("u"));
  original.addBreadcrumb(crumb("c"));
  const auto copy = RurereScope::initWithScope(original);
  EXPECT_EQ(copy->tags(), original.tags());
  EXPECT_EQ(copy->maxBreadcrumbs(), 7);
  EXPECT_EQ(copy->breadcrumbs().size(), 1u);
  EXPECT_NE(copy->userObject(), original.userObject());
  EXPECT_NE(copy->propagationContext().traceId, original.propagationContext().traceId);
  // Written to the copy only; the original still having one tag shows the maps are not shared.
  copy->setTagValue("2", "b");
  EXPECT_EQ(original.tags().size(), 1u);
}

TEST(ScopeTest, SerializeWritesOnlyWhatIsPresentInOrder) {
  RurereScope scope;
  EXPECT_TRUE(scope.serialize().empty());
  scope.setLevel(RurereEventLevel::warning);
  scope.setTagValue("v", "k");
  scope.setDist("7");
  scope.addBreadcrumb(crumb("c"));
  // The ordered conversion is needed because key order is under test. The setters ran as level,
  // tag, dist, breadcrumb, yet the keys come out as tags, dist, level, breadcrumbs, so the order
  // is fixed by serialization and not by the calls.
  const auto json = platform::Value(scope.serialize()).toOrderedJSON();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"tags", "dist", "level", "breadcrumbs"}));
  EXPECT_EQ(json["level"], "warning");
}

TEST(ScopeTest, AppliesUserAndEnvironmentToASession) {
  RurereScope scope;
  const auto session = RurereSession::initWithReleaseName("r", "id");
  // Applying a scope with nothing set must leave the session's user and environment unset. The
  // same session is then reused to show that a later application fills them in.
  scope.applyToSession(*session);
  EXPECT_EQ(session->user(), nullptr);
  EXPECT_EQ(session->environment(), std::nullopt);
  scope.setUser(std::make_shared<RurereUser>("u"));
  scope.setEnvironment("staging");
  scope.applyToSession(*session);
  EXPECT_EQ(session->user()->userId(), "u");
  EXPECT_EQ(session->environment(), "staging");
}

// The test creates neither file, so type, content type and name must follow from the path alone.
// Attachments keep the order in which they were added, which the indexes below depend on.
TEST(ScopeTest, ViewHierarchyFileBecomesAJsonAttachment) {
  RurereScope scope;
  scope.addCrashReportAttachmentInPath("/reports/view-hierarchy.json");
  scope.addCrashReportAttachmentInPath("/reports/log.txt");
  const auto attachments = scope.attachments();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].attachmentType(), RurereAttachmentType::viewHierarchy);
  EXPECT_EQ(attachments[0].contentType(), "application/json");
  EXPECT_EQ(attachments[1].filename(), "log.txt");
  EXPECT_EQ(attachments[1].attachmentType(), RurereAttachmentType::eventAttachment);
}

}  // namespace
}  // namespace rurere
