// Report filters and their composition: each filter over a small list of
// reports, with its output, completion flag and error text; the
// installation's checks before it touches the recorder.
#include "telemetry/rurere_crash/reporting/report_filter.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere_crash/reporting/crash_installation.h"

namespace rurere {
namespace {

using platform::Value;
using Filter = std::shared_ptr<RurereCrashReportFilter>;

// Malformed text makes nlohmann's parser throw, so a typo in a case's JSON ends the test with an
// exception and not with a puzzling mismatch.
Value parse(const char* json) {
  return Value::fromJSON(nlohmann::json::parse(json));
}

// Replaces each report by a fixed list, or fails.
class FixedFilter final : public RurereCrashReportFilter {
 public:
  // A false flag does more than mark the run as incomplete: it also makes the filter hand over an
  // error whose text is "failed".
  FixedFilter(RurereCrashReports out, bool completed = true)
      : out_(std::move(out)), completed_(completed) {}
  // The input is ignored. The fixed list is delivered even on failure, which lets the cases below
  // check what becomes of partial output. It is not moved from, so a second run would give the
  // same answer.
  void filterReports(RurereCrashReports, RurereCrashReportFilterCompletion done) override {
    done(out_, completed_,
         completed_ ? std::nullopt : std::optional(rurere_crash_filter_error("Fixed", "failed")));
  }

 private:
  RurereCrashReports out_;
  bool completed_;
};

// Appends its tag to every text report, so the order of a chain shows.
class TagFilter final : public RurereCrashReportFilter {
 public:
  explicit TagFilter(std::string tag) : tag_(std::move(tag)) {}
  // A report that is not text counts as "", so it comes out as the tag alone.
  void filterReports(RurereCrashReports reports, RurereCrashReportFilterCompletion done) override {
    for (auto& report : reports) report = Value(report.stringOr("") + tag_);
    done(std::move(reports), true, std::nullopt);
  }

 private:
  std::string tag_;
};

struct Outcome {
  RurereCrashReports reports;
  bool completed = false;
  std::optional<std::string> error;
};

// Runs one filter and gathers what its completion receives. The callback writes to locals by
// reference, so a filter must call it before filterReports returns; one that does not fails the
// check on called.
Outcome run(RurereCrashReportFilter& filter, RurereCrashReports input) {
  Outcome outcome;
  bool called = false;
  filter.filterReports(std::move(input), [&](RurereCrashReports reports, bool completed,
                                             std::optional<platform::Error> error) {
    called = true;
    outcome.reports = std::move(reports);
    outcome.completed = completed;
    // Left empty when no error came, so a case that expects nullopt also checks that a success
    // carries no error.
    if (error) outcome.error = error->localizedDescription();
  });
  EXPECT_TRUE(called);
  return outcome;
}

// One row of the table. The input must be a JSON array, as the test dereferences its array value
// without a check. The error is compared as a whole text, not as a fragment.
struct FilterCase {
  const char* name;
  // A factory and not a ready filter, so that each test builds its own and no state passes from
  // one case to another.
  std::function<Filter()> make;
  const char* input;     // JSON array
  const char* expected;  // JSON array
  bool completed;
  std::optional<std::string> error;
};

class ReportFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ReportFilterTest, FiltersTheReports) {
  const FilterCase& test = GetParam();
  // Both temporaries, the filter and the parsed input, live until the end of this full expression,
  // so they outlast the run.
  const Outcome outcome = run(*test.make(), *parse(test.input).arrayValue());
  // Wrapping the list in a Value compares contents and order in one step. It is checked for failed
  // runs too, whose partial output is part of the contract.
  EXPECT_EQ(Value(outcome.reports), parse(test.expected)) << Value(outcome.reports).dumpJSON();
  EXPECT_EQ(outcome.completed, test.completed);
  EXPECT_EQ(outcome.error, test.error);
}

const char* kReports = R"([{"a":{"b":{"c":1}},"k":"x"},{"a":{"b":{"c":2}},"k":"y"}])";

INSTANTIATE_TEST_SUITE_P(
    Filters, ReportFilterTest,
    ::testing::Values(
        FilterCase{"Passthrough",
                   [] { return std::make_shared<RurereCrashReportFilterPassthrough>(); }, kReports,
                   kReports, true, std::nullopt},
        FilterCase{"EmptyPipelinePassesThrough",
                   [] { return std::make_shared<RurereCrashReportFilterPipeline>(); }, kReports,
                   kReports, true, std::nullopt},
        FilterCase{"PipelineRunsInOrder",
                   [] {
                     // "r" becomes "r1" and then "r12"; the reverse order would give "r21".
                     return std::make_shared<RurereCrashReportFilterPipeline>(std::vector<Filter>{
                         std::make_shared<TagFilter>("1"), std::make_shared<TagFilter>("2")});
                   },
                   R"(["r"])", R"(["r12"])", true, std::nullopt},
        FilterCase{"PipelineStopsAtAFailure",
                   [] {
                     // Had the second filter run, the report would read "partnever". The failing
                     // filter's own list comes out, not the pipeline's input.
                     return std::make_shared<RurereCrashReportFilterPipeline>(std::vector<Filter>{
                         std::make_shared<FixedFilter>(RurereCrashReports{Value("part")}, false),
                         std::make_shared<TagFilter>("never")});
                   },
                   R"(["r"])", R"(["part"])", false, "failed"},
        FilterCase{"EmptyCombinePassesThrough",
                   [] {
                     return std::make_shared<RurereCrashReportFilterCombine>(
                         std::vector<Filter>{}, std::vector<std::string>{});
                   },
                   kReports, kReports, true, std::nullopt},
        FilterCase{"CombineKeyMismatch",
                   [] {
                     // The report comes back as "r", without either tag: on a mismatch the caller
                     // gets its input and no filter's output.
                     return std::make_shared<RurereCrashReportFilterCombine>(
                         std::vector<Filter>{std::make_shared<TagFilter>("1"),
                                             std::make_shared<TagFilter>("2")},
                         std::vector<std::string>{"one"});
                   },
                   R"(["r"])", R"(["r"])", false, "Key/filter mismatch (1 keys, 2 filters"},
        FilterCase{"CombineZipsUnevenLists",
                   [] {
                     // Each filter's list is one column, joined by index: index 0 gives n=1 and
                     // s="a". The longest list sets the length, and at index 2 the key "s" is left
                     // out, not set to null.
                     return std::make_shared<RurereCrashReportFilterCombine>(
                         std::vector<Filter>{std::make_shared<FixedFilter>(
                                                 RurereCrashReports{Value(1), Value(2), Value(3)}),
                                             std::make_shared<FixedFilter>(
                                                 RurereCrashReports{Value("a"), Value("b")})},
                         std::vector<std::string>{"n", "s"});
                   },
                   R"(["r"])", R"([{"n":1,"s":"a"},{"n":2,"s":"b"},{"n":3}])", true, std::nullopt},
        FilterCase{"CombineStopsAtAFailure",
                   [] {
                     // The failing filter's list comes out raw, as [1], and not keyed as
                     // [{"n":1}].
                     return std::make_shared<RurereCrashReportFilterCombine>(
                         std::vector<Filter>{
                             std::make_shared<FixedFilter>(RurereCrashReports{Value(1)}, false)},
                         std::vector<std::string>{"n"});
                   },
                   R"(["r"])", R"([1])", false, "failed"},
        FilterCase{
            "ObjectForKeyPath",
            [] { return std::make_shared<RurereCrashReportFilterObjectForKey>("a/b/c", false); },
            kReports, "[1,2]", true, std::nullopt},
        FilterCase{"ObjectForKeyAllowsMissing",
                   [] { return std::make_shared<RurereCrashReportFilterObjectForKey>("k", true); },
                   R"([{"k":1},{},{"k":3}])", R"([1,{},3])", true, std::nullopt},
        FilterCase{"ObjectForKeyStopsAtMissing",
                   [] { return std::make_shared<RurereCrashReportFilterObjectForKey>("k", false); },
                   R"([{"k":1},{},{"k":3}])", R"([1])", false, "Key not found: k"},
        FilterCase{"SubsetKeepsLastComponent",
                   [] {
                     // The path "a/b/c" is stored under "c" alone, so the nesting is gone from the
                     // result.
                     return std::make_shared<RurereCrashReportFilterSubset>(
                         std::vector<std::string>{"a/b/c", "k"});
                   },
                   kReports, R"([{"c":1,"k":"x"},{"c":2,"k":"y"}])", true, std::nullopt},
        FilterCase{"SubsetStopsAtMissingPath",
                   [] {
                     // The first report's subset was already made when the second one failed, and
                     // it is still delivered.
                     return std::make_shared<RurereCrashReportFilterSubset>(
                         std::vector<std::string>{"k"});
                   },
                   R"([{"k":1},{"j":2}])", R"([{"k":1}])", false, "Report did not have key path k"},
        FilterCase{
            "ArrayIndexInKeyPath",
            [] { return std::make_shared<RurereCrashReportFilterObjectForKey>("/list/1", false); },
            R"([{"list":["a","b"]}])", R"(["b"])", true, std::nullopt},
        FilterCase{"Concatenate",
                   [] {
                     // The "%@" in the separator takes the key of the value that follows: "x",
                     // then "-a/b/c-", then "1". The first key, "k", never shows, as nothing is
                     // joined before it. A missing value prints as "(null)" and does not fail the
                     // run.
                     return std::make_shared<RurereCrashReportFilterConcatenate>(
                         "-%@-", std::vector<std::string>{"k", "a/b/c", "missing"});
                   },
                   kReports, R"j(["x-a/b/c-1-missing-(null)","y-a/b/c-2-missing-(null)"])j", true,
                   std::nullopt},
        FilterCase{"StringToDataRejectsNonText",
                   [] { return std::make_shared<RurereCrashReportFilterStringToData>(); },
                   R"([5,"ok"])", R"([])", false, "Could not convert report to UTF-8"}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(ReportFilterTest, TextAndBytesRoundTrip) {
  RurereCrashReportFilterStringToData toData;
  RurereCrashReportFilterDataToString toText;
  const Outcome data = run(toData, {Value("héllo"), Value("")});
  // Stops here on failure, since the next line indexes the reports.
  ASSERT_TRUE(data.completed);
  // "é" takes two bytes in UTF-8, so five characters give six bytes.
  EXPECT_EQ(*data.reports[0].bytes(), Value::Bytes({'h', 0xC3, 0xA9, 'l', 'l', 'o'}));
  const Outcome text = run(toText, data.reports);
  EXPECT_EQ(Value(text.reports), Value(Value::Array{Value("héllo"), Value("")}));
}

// Each added filter goes to the front: after A and then B the order is B, A, so "" becomes "B" and
// then "BA".
TEST(ReportFilterTest, PreFiltersAddedLaterRunFirst) {
  RurereCrashReportFilterPipeline pipeline;
  pipeline.addFilter(std::make_shared<TagFilter>("A"));
  pipeline.addFilter(std::make_shared<TagFilter>("B"));
  EXPECT_EQ(run(pipeline, {Value("")}).reports[0].stringOr(""), "BA");
}

// A sink that must never be reached.
class UnreachableInstallation final : public RurereCrashInstallation {
 public:
  using RurereCrashInstallation::RurereCrashInstallation;
  // Tells whether the sending got as far as requesting a sink.
  bool asked = false;
  Filter sink() override {
    asked = true;
    return nullptr;
  }
};

TEST(CrashInstallationTest, FailsBeforeTheRecorderWhenPropertiesOrSinkAreMissing) {
  auto facade = std::make_shared<RurereCrash>("/nonexistent");
  UnreachableInstallation installation(facade, {"url", "token", "nothing"});
  installation.setProperty("url", Value("http://127.0.0.1/"));
  // Set but nil, which is reported differently from "nothing", which is never set at all.
  installation.setProperty("token", Value());
  std::optional<std::string> error;
  // Starts as true, so a completion that is never called fails the check below.
  bool completed = true;
  installation.sendAllReportsWithCompletion(
      [&](RurereCrashReports, bool done, std::optional<platform::Error> e) {
        completed = done;
        if (e) error = e->localizedDescription();
      });
  EXPECT_FALSE(completed);
  EXPECT_EQ(
      error,
      "Installation properties failed validation: token (is nil), nothing (property not found)");
  EXPECT_FALSE(installation.asked);

  // With no required properties the validation passes, and the null sink is what stops the
  // sending.
  UnreachableInstallation noSink(facade, {});
  noSink.sendAllReportsWithCompletion(
      [&](RurereCrashReports, bool done, std::optional<platform::Error> e) {
        completed = done;
        // Assigned in both cases, so the message of the first installation cannot linger and be
        // mistaken for this one's.
        error = e ? std::optional(e->localizedDescription()) : std::nullopt;
      });
  EXPECT_FALSE(completed);
  EXPECT_EQ(error, "Sink was nil (subclasses must implement method \"sink\")");
  // Neither failed attempt left a sink on the shared facade.
  EXPECT_EQ(facade->sink(), nullptr);
}

// A plain name goes under "user/", a leading slash marks a path to keep as it stands, and an empty
// one stays empty instead of becoming "user/".
TEST(CrashInstallationTest, KeyPaths) {
  EXPECT_EQ(RurereCrashInstallation::makeKeyPath("name"), "user/name");
  EXPECT_EQ(RurereCrashInstallation::makeKeyPath("/crash/error"), "/crash/error");
  EXPECT_EQ(RurereCrashInstallation::makeKeyPath(""), "");
  EXPECT_EQ(RurereCrashInstallation::makeKeyPaths({"a", "/b"}),
            (std::vector<std::string>{"user/a", "/b"}));
}

}  // namespace

}  // namespace rurere
