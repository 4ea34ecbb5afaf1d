// SQL-like span texts of data-store fetches and saves: shapes of predicates,
// sort keys and grouped changes; compared values never show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/data_store/core_data_tracking_integration.h"
#include "telemetry/rurere/data_store/predicate_descriptor.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

// Feeds hand-built predicates, fetch requests and change counts to the code that writes span
// texts, and compares the resulting strings; no store is opened. compare() and compound() build
// the predicate trees from raw integer operator and type codes, and the case table shows the text
// for each code. The last test turns from texts to options and checks when the tracking
// integration agrees to install.
RurerePredicate compare(const char* key, int op,
                        RurereExpression right = RurereExpression::constant()) {
  return RurerePredicate{
      RurereComparisonPredicate{RurereExpression::key(key), op, std::move(right)}};
}

// Of the types used here, 0 gives NOT, 1 gives AND and 2 gives OR. Another type, such as 7, falls
// back to joining the parts with commas.
RurerePredicate compound(int type, std::vector<RurerePredicate> subs) {
  return RurerePredicate{RurereCompoundPredicate{type, std::move(subs)}};
}

TEST(DataStorePredicates, DescribeShapesWithoutValues) {
  RurereExpression set{RurereExpression::Type::aggregate, "{1, 2}"};
  // With a collection, each element is described in turn, which gives {%@, %@}. opaqueSet below
  // has none and becomes a single %@, so neither expression's own text shows.
  set.collection =
      std::vector<RurereExpression>{RurereExpression::constant(), RurereExpression::constant()};
  RurereExpression opaqueSet{RurereExpression::Type::aggregate, "$set"};
  RurereExpression ternary{RurereExpression::Type::conditional, "TERNARY(...)"};
  // With the condition and both branches set, the text is built from these parts and not from the
  // TERNARY(...) text above.
  ternary.predicate = std::make_shared<const RurerePredicate>(compare("a", 2));
  ternary.trueExpression = std::make_shared<const RurereExpression>(RurereExpression::key("b"));
  ternary.falseExpression = std::make_shared<const RurereExpression>(RurereExpression::constant());

  struct Case {
    const char* name;
    RurerePredicate predicate;
    const char* expected;
  };
  // Operator codes used in the table: 0 is <, 2 is >, 4 is ==, 5 is !=, 10 is IN, 99 is CONTAINS
  // and 100 is BETWEEN. Code 11 stands for an operator without a text.
  const std::vector<Case> cases = {
      {"equality with a string", compare("name", 4), "name == %@"},
      {"IN a literal set", compare("a", 10, set), "a IN {%@, %@}"},
      {"IN a non-array collection", compare("a", 10, opaqueSet), "a IN %@"},
      {"nested compound",
       compound(2, {compound(1, {compare("a", 2), compare("b", 0)}), compare("c", 4)}),
       "(a > %@ AND b < %@) OR c == %@"},
      {"NOT", compound(0, {compare("a", 4)}), "NOT a == %@"},
      {"unknown compound type", compound(7, {compare("a", 4), compare("b", 5)}),
       "a == %@, b != %@"},
      {"unsupported operator", compare("a", 11), "<COMPARISON NOT SUPPORTED>"},
      {"CONTAINS and BETWEEN", compound(1, {compare("a", 99), compare("b", 100)}),
       "a CONTAINS %@ AND b BETWEEN %@"},
      {"a conditional", compare("x", 4, ternary), "x == TERNARY(a > %@,b,%@)"},
      {"a block predicate", RurerePredicate{RurereOtherPredicate{}}, "<UNKNOWN PREDICATE>"},
  };
  const RurerePredicateDescriptor descriptor;
  for (const auto& c : cases) {
    EXPECT_EQ(descriptor.predicateDescription(c.predicate), c.expected) << c.name;
  }
}

TEST(DataStorePredicates, FetchRequestsReadAsSelectWhereSortBy) {
  // The flag of a sort key means ascending: false adds DESCENDING, true adds nothing.
  RurereFetchRequest request{"Person", compare("age", 2), {{"name", false}, {"id", true}}};
  EXPECT_EQ(RurereDataStoreDescriptions::descriptionFromRequest(request),
            "SELECT 'Person' WHERE age > %@ SORT BY name DESCENDING, id");
  EXPECT_EQ(RurereDataStoreDescriptions::descriptionFromRequest({"Note", std::nullopt, {}}),
            "SELECT 'Note'");
}

TEST(DataStorePredicates, SavesReadAsCountsPerOperation) {
  struct Case {
    RurereDataStoreDescriptions::Operations operations;
    const char* expected;
  };
  // A single entity is named, while several are summed: one Note and one Tag give 2 items.
  // INSERTED comes first even where DELETED is listed before it.
  for (const auto& c : std::vector<Case>{
           {{{"INSERTED", {{"Person", 2}}}, {"UPDATED", {{"Note", 1}, {"Tag", 1}}}},
            "INSERTED 2 'Person', UPDATED 2 items"},
           {{{"INSERTED", {{"Entity", 1}}}}, "INSERTED 1 'Entity'"},
           {{{"DELETED", {{"A", 3}}}, {"INSERTED", {{"B", 1}}}}, "INSERTED 1 'B', DELETED 3 'A'"},
           {{}, ""},
       }) {
    EXPECT_EQ(RurereDataStoreDescriptions::descriptionForOperations(c.operations), c.expected);
  }
}

TEST(DataStoreTrackingIntegration, NeedsTracingAndDataStoreTracing) {
  testing::ClockAndLog env;
  RurereCoreDataTrackingIntegration integration;
  EXPECT_EQ(integration.integrationOptions(), 0x2C04u);
  EXPECT_FALSE(integration.installWithOptions(RurereOptions()));
  RurereOptions on;
  on.setEnableTracing(true);
  on.setTracesSampleRate(1.0);
  EXPECT_TRUE(integration.installWithOptions(on));
  // The options that were just accepted are refused once this one switch is off, so tracing alone
  // is not enough.
  on.enableCoreDataTracing = false;
  EXPECT_FALSE(integration.installWithOptions(on));
}

}  // namespace
}  // namespace rurere
