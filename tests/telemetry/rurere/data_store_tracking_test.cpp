// Fetches and saves of a managed-object context over a real SQLite file,
// with data-store tracking installed and a transaction bound to the scope.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/datastore/context.h"
#include "platform/dispatch/dispatch.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/data_store/core_data_swizzling.h"
#include "telemetry/rurere/data_store/core_data_tracking_integration.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/performance/transaction_context.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

namespace ds = platform::datastore;
using Op = ds::ComparisonOperator;

// Runs real fetches and saves on a temporary SQLite file and checks the child spans they add to
// one tracer. The integration asks a callback for the current span, and the callback returns the
// tracer only while bound is true. Tests use this to prepare rows without leaving spans, then bind
// the tracer for the calls they check. Spans are looked up by position, so each tracked fetch or
// save shifts the index of those after it. The tracker sits in a shared instance, which is why
// each test installs it and uninstalls it again.
std::shared_ptr<const ds::Model> makeModel() {
  auto model = std::make_shared<ds::Model>();
  model->addEntity(ds::Entity(
      "Person", {{"name", ds::AttributeType::text}, {"age", ds::AttributeType::integer}}));
  model->addEntity(ds::Entity("Note", {{"text", ds::AttributeType::text}}));
  model->addEntity(ds::Entity("Tag", {{"label", ds::AttributeType::text}}));
  return model;
}

// Gives an empty value for a missing key, so a check on absent data fails or reads as empty
// instead of dereferencing null.
platform::Value dataValue(const std::shared_ptr<RurereSpan>& span, const char* key) {
  const auto data = span->data();
  const auto* value = data.find(key);
  return value ? *value : platform::Value();
}

class DataStoreTracking : public ::testing::Test {
 protected:
  void SetUp() override {
    options.setEnableTracing(true);
    options.setTracesSampleRate(1.0);
    // The tracer belongs to no hub; the tests read its children directly.
    tracer = RurereTracer::make(RurereTransactionContext("Load", "ui.load"),
                                std::weak_ptr<RurereTracerHub>());
    RurereCoreDataTrackerEnvironment environment;
    // Reads bound on each call, so a test can switch tracking on and off without installing again.
    environment.scopeSpan = [this]() -> std::shared_ptr<RurereSpan> {
      return bound ? tracer : nullptr;
    };
    integration = std::make_shared<RurereCoreDataTrackingIntegration>(environment);
    ASSERT_TRUE(integration->installWithOptions(options));
    context = ds::ManagedObjectContext::open(model, path);
    ASSERT_TRUE(context);
  }
  // The installed callback captures this fixture, so it must be gone before the fixture is
  // destroyed.
  void TearDown() override { integration->uninstall(); }

  // The person exists only in the context until save() is called. A failed ASSERT here leaves this
  // helper, not the calling test.
  void insertPerson(const std::string& name, std::int64_t age) {
    auto person = context->insertNewObject("Person");
    ASSERT_TRUE(person->setValue("name", name));
    ASSERT_TRUE(person->setValue("age", age));
  }

  std::vector<std::shared_ptr<RurereSpan>> spans() const { return tracer->children(); }

  testing::ClockAndLog env;
  pexamo::test::TempDir dir{"rurere-datastore"};
  // Built from dir, so it must stay declared after it.
  std::string path = (dir / "store.sqlite").string();
  std::shared_ptr<const ds::Model> model = makeModel();
  RurereOptions options;
  std::shared_ptr<RurereTracer> tracer;
  bool bound = true;
  std::shared_ptr<RurereCoreDataTrackingIntegration> integration;
  std::shared_ptr<ds::ManagedObjectContext> context;
};

TEST_F(DataStoreTracking, AFetchBecomesAQuerySpanWithoutTheComparedValues) {
  // The rows are saved unbound, so the first fetch below is span 0.
  bound = false;
  insertPerson("Ann", 31);
  insertPerson("Bob", 25);
  // A name full of SQL syntax must come back unchanged, and the table must survive it.
  insertPerson("Robert'); DROP TABLE \"Person\"; --", 40);
  ASSERT_TRUE(context->save());
  bound = true;

  // Ages 31 and 40 pass the limit of 30, and 25 does not. Descending by name puts Robert before
  // Ann, so the hostile name is at index 0.
  const auto result = context->executeFetchRequest(
      {"Person",
       ds::Predicate::compare("age", Op::greaterThan, std::int64_t{30}),
       {{"name", false}},
       0});
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ(std::get<std::string>((*result)[0]->value("name")),
            "Robert'); DROP TABLE \"Person\"; --");

  // No person has the first name, and only one name begins with Rob, so one row matches. Had the
  // quoted text been spliced into the SQL, its '1'='1' part would have matched all three rows.
  const auto hostile = context->executeFetchRequest(
      {"Person",
       ds::Predicate::compound(
           ds::CompoundType::orType,
           {ds::Predicate::compare("name", Op::equal, std::string("x' OR '1'='1")),
            ds::Predicate::compare("name", Op::beginsWith, std::string("Rob"))}),
       {},
       0});
  ASSERT_TRUE(hostile);
  EXPECT_EQ(hostile->size(), 1u);

  const auto all = spans();
  ASSERT_EQ(all.size(), 2u);
  const auto& span = all[0];
  EXPECT_EQ(span->operation(), "db.sql.query");
  EXPECT_EQ(span->origin(), "auto.db.core_data");
  EXPECT_EQ(span->spanDescription(), "SELECT 'Person' WHERE age > %@ SORT BY name DESCENDING");
  EXPECT_EQ(span->status(), RurereSpanStatus::ok);
  EXPECT_TRUE(span->isFinished());
  EXPECT_EQ(dataValue(span, "read_count").intValue(), 2);
  EXPECT_EQ(dataValue(span, "db.system"), platform::Value("SQLite"));
  EXPECT_EQ(dataValue(span, "db.name"), platform::Value(path));
  // The expected values follow the thread the test runs on: frames are recorded only when the
  // fetch blocks the main thread.
  const bool onMain = platform::dispatch::mainqueue::isMainThread();
  EXPECT_EQ(dataValue(span, "blocked_main_thread"), platform::Value(onMain));
  EXPECT_EQ(span->frames().has_value(), onMain);
  EXPECT_EQ(all[1]->spanDescription(), "SELECT 'Person' WHERE name == %@ OR name BEGINSWITH %@");
  EXPECT_EQ(dataValue(all[1], "read_count").intValue(), 1);
}

TEST_F(DataStoreTracking, AFailedFetchFinishesWithInternalError) {
  std::string error;
  // The Person entity has no nickname attribute, so the fetch fails, yet its span is still
  // finished and described.
  EXPECT_FALSE(context->executeFetchRequest(
      {"Person", ds::Predicate::compare("nickname", Op::equal, std::string("a")), {}, 0}, &error));
  EXPECT_FALSE(error.empty());
  const auto all = spans();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->spanDescription(), "SELECT 'Person' WHERE nickname == %@");
  EXPECT_EQ(all[0]->status(), RurereSpanStatus::internalError);
  EXPECT_EQ(dataValue(all[0], "read_count").intValue(), 0);
}

TEST_F(DataStoreTracking, ASaveBecomesATransactionSpanCountingChangesPerEntity) {
  insertPerson("Ann", 31);
  insertPerson("Bob", 25);
  ASSERT_TRUE(context->save());

  // Creates the note and tag without a span. Since they are already stored, the changes below
  // count as updates, not inserts.
  bound = false;
  auto note = context->insertNewObject("Note");
  auto tag = context->insertNewObject("Tag");
  ASSERT_TRUE(context->save());
  bound = true;
  ASSERT_TRUE(note->setValue("text", std::string("changed")));
  ASSERT_TRUE(tag->setValue("label", std::string("changed")));
  // This fetch is tracked too and takes index 1, which is why the second tracked save is all[2].
  const auto people = context->executeFetchRequest({"Person", {}, {}, 0});
  context->deleteObject((*people)[0]);
  ASSERT_TRUE(context->save());

  const auto all = spans();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->operation(), "db.sql.transaction");
  EXPECT_EQ(all[0]->origin(), "auto.db.core_data");
  EXPECT_EQ(all[0]->spanDescription(), "INSERTED 2 'Person'");
  EXPECT_EQ(all[0]->status(), RurereSpanStatus::ok);
  EXPECT_EQ(
      dataValue(all[0], "operations"),
      platform::Value::dictionary({{"INSERTED", platform::Value::dictionary({{"Person", 2}})}}));
  EXPECT_EQ(dataValue(all[0], "db.system"), platform::Value("SQLite"));
  EXPECT_FALSE(dataValue(all[0], "read_count").intValue());

  const auto& save = all[2];
  // One Note and one Tag add up to 2 items, while the only deleted entity is named.
  EXPECT_EQ(save->spanDescription(), "UPDATED 2 items, DELETED 1 'Person'");
  const auto operations = dataValue(save, "operations");
  ASSERT_TRUE(operations.dictionaryValue());
  EXPECT_EQ(operations.dictionaryValue()->size(), 2u);
  // Pins the order of the operations as well as their content: UPDATED comes before DELETED, as in
  // the description.
  EXPECT_EQ(operations.dictionaryValue()->entryAt(0).first, platform::Value("UPDATED"));
  EXPECT_EQ(operations, platform::Value::dictionary(
                            {{"UPDATED", platform::Value::dictionary({{"Note", 1}, {"Tag", 1}})},
                             {"DELETED", platform::Value::dictionary({{"Person", 1}})}}));
}

TEST_F(DataStoreTracking, AFailedSaveFinishesWithInternalErrorAndASaveWithoutChangesHasNoSpan) {
  // With nothing pending, a save succeeds without adding a span even though the tracer is bound.
  ASSERT_TRUE(context->save());
  EXPECT_TRUE(spans().empty());

  insertPerson("Ann", 31);
  // The table goes away behind the context's back, so the insert fails.
  sqlite3* db = nullptr;
  // A second connection renames the table while Ann's insert is still pending in the context.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "ALTER TABLE \"Person\" RENAME TO \"Gone\"", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  EXPECT_FALSE(context->save(&error));
  EXPECT_FALSE(error.empty());

  const auto all = spans();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->operation(), "db.sql.transaction");
  // The text counts the changes that were pending, although none of them reached the file.
  EXPECT_EQ(all[0]->spanDescription(), "INSERTED 1 'Person'");
  EXPECT_EQ(all[0]->status(), RurereSpanStatus::internalError);
  EXPECT_TRUE(all[0]->isFinished());
}

TEST_F(DataStoreTracking, NothingIsTrackedWithoutABoundSpanOrAfterUninstall) {
  bound = false;
  insertPerson("Ann", 31);
  ASSERT_TRUE(context->save());
  ASSERT_TRUE(context->executeFetchRequest({"Person", {}, {}, 0}));
  EXPECT_TRUE(spans().empty());

  bound = true;
  // TearDown uninstalls once more, so a second uninstall() must do no harm.
  integration->uninstall();
  EXPECT_FALSE(RurereCoreDataSwizzling::sharedInstance().coreDataTracker());
  insertPerson("Bob", 25);
  ASSERT_TRUE(context->save());
  const auto result = context->executeFetchRequest({"Person", {}, {}, 0});
  ASSERT_TRUE(result);
  // Ann from the untracked save and Bob from after the uninstall: the context works on unchanged
  // when no tracker is set.
  EXPECT_EQ(result->size(), 2u);
  EXPECT_TRUE(spans().empty());
}

TEST_F(DataStoreTracking, ContextsOnSeveralThreadsAddSpansToOneTransaction) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread has its own context and its own file. The threads share the model and the
      // tracer, so it is the adding of spans that runs in parallel.
      const auto own = ds::ManagedObjectContext::open(
          model, (dir / ("thread-" + std::to_string(t) + ".sqlite")).string());
      // An ASSERT could not stop the test from this thread. A context that fails to open shows up
      // later as a span count that is too low.
      if (!own) return;
      for (int round = 0; round < kRounds; ++round) {
        auto note = own->insertNewObject("Note");
        note->setValue("text", "round " + std::to_string(round));
        own->save();
        // The last field limits the fetch to 1 row, so read_count stays 1 while the file grows to
        // 10 notes. A 0, as in the other tests, sets no limit.
        own->executeFetchRequest({"Note", {}, {}, 1});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto all = spans();
  // One save and one fetch per round give 4 * 10 * 2 = 80 spans, and a span lost between threads
  // would lower the count.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kRounds * 2));
  for (const auto& span : all) {
    EXPECT_TRUE(span->isFinished());
    EXPECT_EQ(span->status(), RurereSpanStatus::ok);
    // The work ran on the spawned threads, never on the main thread.
    EXPECT_EQ(dataValue(span, "blocked_main_thread"), platform::Value(false));
    if (span->operation() == "db.sql.query") {
      EXPECT_EQ(dataValue(span, "read_count").intValue(), 1);
    } else {
      EXPECT_EQ(span->spanDescription(), "INSERTED 1 'Note'");
    }
  }
}

}  // namespace
}  // namespace rurere
