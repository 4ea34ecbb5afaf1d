// The managed-object context against real SQLite files in a private
// directory: round trips, predicates, refusals and hostile values.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/datastore/context.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace platform::datastore {
namespace {

using Op = ComparisonOperator;

// Person covers the three attribute types used here. Note stays empty in the tests with hostile
// input, where a row count of 0 shows that its table still exists.
std::shared_ptr<const Model> makeModel() {
  auto model = std::make_shared<Model>();
  model->addEntity(Entity("Person", {{"name", AttributeType::text},
                                     {"age", AttributeType::integer},
                                     {"score", AttributeType::real}}));
  model->addEntity(Entity("Note", {{"text", AttributeType::text}}));
  return model;
}

// Keeps the order of the result, which the sort checks depend on. The result must not be null and
// each object must hold text under "name", or std::get throws.
std::vector<std::string> names(const FetchResult& result) {
  std::vector<std::string> out;
  for (const auto& object : *result) out.push_back(std::get<std::string>(object->value("name")));
  return out;
}

// Counts rows through a connection of its own, so that the check does not
// rely on the context under test.
int countRows(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT count(*) FROM \"" + table + "\"";
  // Stays -1 if the file cannot be opened or the table is missing, so 0 means a table that exists
  // and is empty. The name goes into the SQL as it is, so callers pass plain table names. SQLite
  // accepts null in the finalize and close calls below.
  int count = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

class DataStore : public ::testing::Test {
 protected:
  void SetUp() override {
    context = ManagedObjectContext::open(model, path);
    ASSERT_TRUE(context);
  }

  // Ann and Dee share the age 31 but differ in score, 1.5 against 3.0. The compound predicate and
  // the two-key sort depend on this tie, so changing a row means going through the expected lists
  // again.
  void addPeople() {
    for (const auto& [name, age, score] :
         std::vector<std::tuple<std::string, std::int64_t, double>>{
             {"Ann", 31, 1.5}, {"Bob", 25, 2.0}, {"Cid", 40, 0.5}, {"Dee", 31, 3.0}}) {
      auto person = context->insertNewObject("Person");
      ASSERT_TRUE(person->setValue("name", name));
      ASSERT_TRUE(person->setValue("age", age));
      ASSERT_TRUE(person->setValue("score", score));
    }
    std::string error;
    ASSERT_TRUE(context->save(&error)) << error;
  }

  FetchResult fetch(FetchRequest request, std::string* error = nullptr) {
    return context->executeFetchRequest(request, error);
  }

  // The path is built from the directory, so it must be declared after it. Destruction runs in
  // reverse, so the fixture lets go of its context before the directory object goes.
  pexamo::test::TempDir dir{"datastore"};
  std::string path = (dir / "store.sqlite").string();
  std::shared_ptr<const Model> model = makeModel();
  std::shared_ptr<ManagedObjectContext> context;
};

TEST_F(DataStore, SavedObjectsComeBackInANewContextOnTheSameFile) {
  addPeople();
  auto note = context->insertNewObject("Note");
  ASSERT_TRUE(note->setValue("text", std::string("multi\nline \xC3\xA9 text")));
  ASSERT_TRUE(context->save());
  EXPECT_FALSE(context->hasChanges());
  // The row id is 0 until a save has written the object; the failed save further down checks the
  // other side.
  EXPECT_GT(note->rowId(), 0);

  const auto reopened = ManagedObjectContext::open(model, path);
  ASSERT_TRUE(reopened);
  // The request lists the entity, the predicate, the sort keys with true for ascending, and the
  // limit, where 0 means none. Sorting by name fixes the indexes used below: 2 is Cid and 3 is
  // Dee.
  const auto people = reopened->executeFetchRequest({"Person", {}, {{"name", true}}, 0});
  ASSERT_TRUE(people);
  EXPECT_EQ(names(people), (std::vector<std::string>{"Ann", "Bob", "Cid", "Dee"}));
  EXPECT_EQ(std::get<std::int64_t>((*people)[2]->value("age")), 40);
  EXPECT_DOUBLE_EQ(std::get<double>((*people)[3]->value("score")), 3.0);
  const auto notes = reopened->executeFetchRequest({"Note", {}, {}, 0});
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(std::get<std::string>((*notes)[0]->value("text")), "multi\nline \xC3\xA9 text");
  EXPECT_EQ(reopened->persistentStores().front().type, "SQLite");
  EXPECT_EQ(reopened->persistentStores().front().path, path);
}

TEST_F(DataStore, PredicatesSortsAndLimitsSelectTheRightRows) {
  addPeople();
  const auto compare = [](const char* key, Op op, AttributeValue value) {
    return Predicate::compare(key, op, std::move(value));
  };
  // Cases that expect more than one row name a sort key, because the comparison includes the
  // order. Those without one expect a single row or none.
  struct Case {
    const char* label;
    FetchRequest request;
    std::vector<std::string> expected;
  };
  // Some traces: between 1.0 and 2.0 includes its bounds, so it takes Ann (1.5) and Bob (2.0). The
  // negated "or" drops Ann by name and Bob by age 25. Age descending puts Cid (40) first, then
  // score ascending orders Ann (1.5) before Dee (3.0), and the limit of 3 cuts off Bob. An empty
  // "in" list is valid and matches nothing.
  const std::vector<Case> cases = {
      {"greater",
       {"Person", compare("age", Op::greaterThan, std::int64_t{30}), {{"name", true}}, 0},
       {"Ann", "Cid", "Dee"}},
      {"less or equal",
       {"Person", compare("age", Op::lessThanOrEqual, std::int64_t{31}), {{"name", false}}, 0},
       {"Dee", "Bob", "Ann"}},
      {"equal", {"Person", compare("name", Op::equal, std::string("Bob")), {}, 0}, {"Bob"}},
      {"not equal",
       {"Person", compare("name", Op::notEqual, std::string("Bob")), {{"name", true}}, 0},
       {"Ann", "Cid", "Dee"}},
      {"begins", {"Person", compare("name", Op::beginsWith, std::string("D")), {}, 0}, {"Dee"}},
      {"ends", {"Person", compare("name", Op::endsWith, std::string("b")), {}, 0}, {"Bob"}},
      {"contains", {"Person", compare("name", Op::contains, std::string("i")), {}, 0}, {"Cid"}},
      {"between",
       {"Person",
        Predicate{ComparisonPredicate{"score", Op::between, {1.0, 2.0}}},
        {{"name", true}},
        0},
       {"Ann", "Bob"}},
      {"in",
       {"Person",
        Predicate{ComparisonPredicate{"name", Op::in, {std::string("Cid"), std::string("Ann")}}},
        {{"name", true}},
        0},
       {"Ann", "Cid"}},
      {"empty in", {"Person", Predicate{ComparisonPredicate{"name", Op::in, {}}}, {}, 0}, {}},
      {"and",
       {"Person",
        Predicate::compound(CompoundType::andType, {compare("age", Op::equal, std::int64_t{31}),
                                                    compare("score", Op::greaterThan, 2.0)}),
        {},
        0},
       {"Dee"}},
      {"or in not",
       {"Person",
        Predicate::compound(
            CompoundType::notType,
            {Predicate::compound(CompoundType::orType,
                                 {compare("name", Op::equal, std::string("Ann")),
                                  compare("age", Op::lessThan, std::int64_t{30})})}),
        {{"name", true}},
        0},
       {"Cid", "Dee"}},
      {"two sort keys and a limit",
       {"Person", {}, {{"age", false}, {"score", true}}, 3},
       {"Cid", "Ann", "Dee"}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto result = fetch(c.request, &error);
    // Fatal because names() dereferences the result.
    ASSERT_TRUE(result) << c.label << ": " << error;
    EXPECT_EQ(names(result), c.expected) << c.label;
  }
}

TEST_F(DataStore, HostileValuesAreStoredVerbatimAndTheTableSurvives) {
  // Each string would change the statement if it were pasted into SQL: by closing a quote, by
  // adding a condition that holds for every row, or by looking like a parameter. The last one
  // needs its explicit length of 10 (3 + 1 + 6), since the plain constructor would stop at the
  // zero byte and keep only "nul".
  const std::vector<std::string> hostile = {
      "Robert'); DROP TABLE \"Person\"; --", "x' OR '1'='1",
      "\"; DELETE FROM Person; --",          "?1 ?2 :name @x $y",
      std::string("nul\0inside", 10),
  };
  for (const auto& text : hostile) {
    // Only the name is set, so the save must also accept objects whose age and score have no
    // value.
    auto person = context->insertNewObject("Person");
    ASSERT_TRUE(person->setValue("name", text));
  }
  std::string error;
  ASSERT_TRUE(context->save(&error)) << error;
  EXPECT_EQ(countRows(path, "Person"), static_cast<int>(hostile.size()));

  // The same strings now serve as predicate operands. Exactly one match is required: a condition
  // that leaked into the SQL could return all five rows, and a text cut at the zero byte would not
  // compare equal.
  for (const auto& text : hostile) {
    const auto result =
        fetch({"Person", Predicate::compare("name", Op::equal, text), {}, 0}, &error);
    ASSERT_TRUE(result) << error;
    ASSERT_EQ(result->size(), 1u) << text;
    EXPECT_EQ(std::get<std::string>((*result)[0]->value("name")), text);
  }
  const auto reopened = ManagedObjectContext::open(model, path);
  const auto all = reopened->executeFetchRequest({"Person", {}, {}, 0});
  ASSERT_TRUE(all);
  std::vector<std::string> stored = names(all);
  // Compares order as well as content: without a sort key the rows are expected in the order of
  // insertion.
  EXPECT_EQ(stored, hostile);
  EXPECT_EQ(countRows(path, "Note"), 0);
}

TEST_F(DataStore, UnknownNamesAndBadValuesAreRefusedBeforeAnySqlRuns) {
  addPeople();
  auto person = context->insertNewObject("Person");
  // Names are matched against the entity's attributes, and the value's type is checked too. Text
  // is refused for an integer attribute, while an integer is accepted for a real one.
  EXPECT_FALSE(person->setValue("name\" = 1; --", std::string("x")));
  EXPECT_FALSE(person->setValue("nickname", std::string("x")));
  EXPECT_FALSE(person->setValue("age", std::string("thirty")));
  EXPECT_TRUE(person->setValue("score", std::int64_t{2}));
  EXPECT_EQ(context->insertNewObject("Person\"; DROP TABLE Note; --"), nullptr);
  // The constructor itself rejects a space, a quote or a repeated attribute, so a model cannot be
  // given an entity with such names.
  EXPECT_THROW(Entity("Bad name", {}), std::invalid_argument);
  EXPECT_THROW(Entity("Ok", {{"a\"b", AttributeType::text}}), std::invalid_argument);
  EXPECT_THROW(Entity("Ok", {{"a", AttributeType::text}, {"a", AttributeType::integer}}),
               std::invalid_argument);

  struct Case {
    const char* label;
    FetchRequest request;
  };
  // Each request fails for one reason. The nested key shows that compound predicates are checked
  // down to their parts, and the missing value shows that "equal" needs an operand, unlike "in",
  // which may have an empty list.
  const std::vector<Case> cases = {
      {"entity", {"Nobody", {}, {}, 0}},
      {"hostile entity", {"Person\" WHERE 1; DROP TABLE \"Person", {}, {}, 0}},
      {"predicate key",
       {"Person", Predicate::compare("age) OR (1", Op::equal, std::int64_t{1}), {}, 0}},
      {"nested key",
       {"Person",
        Predicate::compound(CompoundType::andType,
                            {Predicate::compare("nickname", Op::equal, std::string("a"))}),
        {},
        0}},
      {"sort key", {"Person", {}, {{"age; DROP TABLE Person", true}}, 0}},
      {"unsupported operator",
       {"Person", Predicate::compare("name", Op::matches, std::string(".*")), {}, 0}},
      {"missing value", {"Person", Predicate{ComparisonPredicate{"age", Op::equal, {}}}, {}, 0}},
      {"text operator on a number",
       {"Person", Predicate::compare("name", Op::contains, std::int64_t{1}), {}, 0}},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(fetch(c.request, &error)) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
  }
  // The person inserted above was never saved, so only the four from addPeople() are in the file,
  // and neither table was dropped.
  EXPECT_EQ(countRows(path, "Person"), 4);
  EXPECT_EQ(countRows(path, "Note"), 0);
}

TEST_F(DataStore, UpdatesAndDeletesOfFetchedObjectsAreSaved) {
  addPeople();
  const auto people = fetch({"Person", {}, {{"name", true}}, 0});
  ASSERT_TRUE(people);
  // The sort by name makes index 0 Ann and index 1 Bob.
  auto ann = (*people)[0];
  auto bob = (*people)[1];
  ASSERT_TRUE(ann->setValue("age", std::int64_t{32}));
  ASSERT_TRUE(ann->setValue("name", std::string("Anne")));
  context->deleteObject(bob);
  // Deleting an object that was never saved cancels its insertion. It therefore counts neither as
  // inserted nor as deleted, and the single deleted object is Bob.
  auto dropped = context->insertNewObject("Person");
  context->deleteObject(dropped);
  EXPECT_EQ(context->updatedObjects().size(), 1u);
  EXPECT_EQ(context->deletedObjects().size(), 1u);
  EXPECT_TRUE(context->insertedObjects().empty());

  // Pending changes: the same objects come back, the deleted one does not.
  const auto before = fetch({"Person", {}, {{"age", true}}, 0});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 3u);
  // The pointers are equal because the context returns its existing object for a row, which keeps
  // the unsaved edits. The position shows that the sort goes by the stored ages, where Ann ties
  // with Dee at 31; by her pending age of 32 she would come after Dee.
  EXPECT_EQ((*before)[0].get(), ann.get());

  ASSERT_TRUE(context->save());
  EXPECT_TRUE(bob->isDeleted());
  EXPECT_EQ(countRows(path, "Person"), 3);
  const auto reopened = ManagedObjectContext::open(model, path);
  // Finding "Anne" by the age 32 shows that both edits to the one object were written.
  const auto after = reopened->executeFetchRequest(
      {"Person", Predicate::compare("age", Op::equal, std::int64_t{32}), {}, 0});
  ASSERT_TRUE(after);
  EXPECT_EQ(names(after), std::vector<std::string>{"Anne"});
}

TEST_F(DataStore, AFailedSaveKeepsTheStoreAndThePendingChanges) {
  addPeople();
  auto person = context->insertNewObject("Person");
  ASSERT_TRUE(person->setValue("name", std::string("Eve")));
  // The table goes away behind the context's back, so the insert fails.
  {
    // A second connection renames the table, so the context still holds its model and its pending
    // insert but has no "Person" table to write to.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "ALTER TABLE \"Person\" RENAME TO \"Gone\"", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  std::string error;
  EXPECT_FALSE(context->save(&error));
  EXPECT_FALSE(error.empty());
  // The pending insert must survive the failure so that a later save can try again, and the row id
  // stays 0 because no row was written. The renamed table still has its four rows.
  EXPECT_TRUE(context->hasChanges());
  EXPECT_EQ(person->rowId(), 0);
  EXPECT_EQ(countRows(path, "Gone"), 4);
}

TEST(DataStoreContext, FetchAndSaveAreHookableMethods) {
  // The class is registered in the runtime under its own name. Comparing addresses shows that the
  // lookup gives this very class object, so a hook placed through the runtime acts on the one the
  // context uses.
  auto& cls = ManagedObjectContext::contextClass();
  EXPECT_EQ(runtime::lookUpClass("ManagedObjectContext"), &cls);
  EXPECT_TRUE(cls.respondsTo("executeFetchRequest:error:"));
  EXPECT_TRUE(cls.respondsTo("save:"));

  const auto context = ManagedObjectContext::openInMemory(makeModel());
  ASSERT_TRUE(context);
  EXPECT_EQ(context->persistentStores().front().type, "InMemory");
  // A store in memory has no file, so its path is empty rather than a made-up name.
  EXPECT_FALSE(context->persistentStores().front().path);
  EXPECT_TRUE(context->save());  // nothing to save
  // The returned handle is dropped at the end of this statement, so the context must keep the
  // pending object alive until the save.
  ASSERT_TRUE(context->insertNewObject("Note")->setValue("text", std::string("t")));
  ASSERT_TRUE(context->save());
  EXPECT_EQ(context->executeFetchRequest({"Note", {}, {}, 0})->size(), 1u);
}

TEST(DataStoreContext, OpeningAnUnwritablePathFails) {
  std::string error;
  // The parent directory does not exist, and SQLite creates files but not directories, so opening
  // must return null and fill in the error.
  EXPECT_EQ(ManagedObjectContext::open(makeModel(), "/nonexistent-dir/x/store.sqlite", &error),
            nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace platform::datastore
