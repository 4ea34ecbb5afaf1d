// The report store's names, listing, counting, pruning and reading, and the
// report fixer, over real files in a private directory.
#include "telemetry/rurere_crash/recording/report_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "telemetry/rurere_crash/recording/report_fixer.h"
#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next call looks for it. An existing file is replaced, and the parent directory must already
// be there.
void touch(const fs::path& path, const std::string& text = "{}") {
  std::ofstream(path) << text;
}

// Hands the store a buffer of 64 IDs and cuts it to the number the store says it filled, so a test
// may keep at most 64 reports. The store's order is left alone, which makes a comparison with an
// expected list a check of the sorting too.
std::vector<std::int64_t> listIDs() {
  std::vector<std::int64_t> ids(64);
  ids.resize(static_cast<std::size_t>(report_store_report_ids(ids.data(), 64)));
  return ids;
}

// An ID appears in a name as sixteen lowercase hex digits padded with zeros: 0x2A becomes
// 000000000000002a. The attachments directory shares that stem and replaces ".json" with
// "-attachments".
TEST(ReportStoreTest, NamesReportsAndAttachmentsAfterTheAppAndTheID) {
  TempDir directory;
  report_store_initialize("App", directory.path().c_str());
  char path[RURERECRASH_MAX_PATH_LENGTH];
  report_store_report_path(0x2A, path);
  EXPECT_EQ(std::string(path), directory.path() + "/App-report-000000000000002a.json");
  report_store_attachments_path(0x2A, path);
  EXPECT_EQ(std::string(path), directory.path() + "/App-report-000000000000002a-attachments");

  const std::string report = directory.path() + "/App-report-00000000000000ff.json";
  // Here the ID is not passed but taken back out of the report's file name, so ff in the name must
  // come out as ff in the attachments path.
  report_store_attachments_path_for_report(report.c_str(), path);
  EXPECT_EQ(std::string(path), directory.path() + "/App-report-00000000000000ff-attachments");
  // This path is not one the store would have made. The answer has ID zero and still lies in the
  // store's own directory, never in /elsewhere.
  report_store_attachments_path_for_report("/elsewhere/App-report-1.json", path);
  EXPECT_EQ(std::string(path), directory.path() + "/App-report-0000000000000000-attachments");
}

// If the slashes of the name survived, the path would begin with the directory followed by
// "/../../evil" and its parent would differ from the directory. The comparison is on the path text
// alone, so no file has to exist.
TEST(ReportStoreTest, AnAppNameCannotLeadOutOfTheDirectory) {
  TempDir directory;
  report_store_initialize("../../evil", directory.path().c_str());
  char path[RURERECRASH_MAX_PATH_LENGTH];
  report_store_report_path(1, path);
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(directory.path()));
}

// Counting and listing are separate calls into the store, so each case checks both against the
// same directory contents.
TEST(ReportStoreTest, CountsAndListsOnlyTheAppsReportNames) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> directories;
    int count;
    std::vector<std::int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, 0, {}},
      {"sorted ascending",
       {"App-report-0000000000000003.json", "App-report-0000000000000001.json",
        "App-report-0000000000000002.json"},
       {},
       3,
       {1, 2, 3}},
      {"another app's report", {"Other-report-0000000000000001.json"}, {}, 0, {}},
      {"a recrash's moved-aside copy is no report", {"App-report-0000000000000001.old"}, {}, 0, {}},
      {"ID zero is a report, no digits are not",
       {"App-report-0000000000000000.json", "App-report-.json", "App-report-zz.json"},
       {},
       1,
       {0}},
      {"attachments neither listed nor counted",
       {"App-report-0000000000000005.json"},
       {"App-report-0000000000000005-attachments"},
       1,
       {5}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir directory;
    for (const auto& file : test.files) touch(fs::path(directory.path()) / file);
    for (const auto& dir : test.directories) fs::create_directory(fs::path(directory.path()) / dir);
    // The limit is process-wide and initializing prunes to it, so it is raised first, well above
    // the number of files in each case. With a lower limit left over from another test, files
    // could vanish before they are counted.
    report_store_set_max_report_count(100);
    report_store_initialize("App", directory.path().c_str());
    EXPECT_EQ(report_store_report_count(), test.count);
    EXPECT_EQ(listIDs(), test.ids);
  }
}

// Newest means highest ID: with seven reports and a maximum of five, 1 and 2 go and 3 to 7 stay.
// Five reports at a maximum of five is the boundary, where nothing may be removed.
TEST(ReportStoreTest, PruningKeepsTheNewestReports) {
  struct Case {
    int reports;
    int maximum;
    std::vector<std::int64_t> kept;
  };
  const std::vector<Case> cases = {
      {7, 5, {3, 4, 5, 6, 7}},
      {5, 5, {1, 2, 3, 4, 5}},
      {3, 1, {3}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << test.reports << " reports, maximum " << test.maximum);
    TempDir directory;
    // This first call gives the store its app name and directory, which report_store_report_path
    // needs to build names. The directory is still empty, so the limit in force at this point has
    // nothing to remove.
    report_store_initialize("App", directory.path().c_str());
    for (int id = 1; id <= test.reports; ++id) {
      char path[RURERECRASH_MAX_PATH_LENGTH];
      report_store_report_path(id, path);
      touch(path);
    }
    // The limit has to be in place before the second initialize, which now finds the files and
    // after which the surplus must be gone.
    report_store_set_max_report_count(test.maximum);
    report_store_initialize("App", directory.path().c_str());
    EXPECT_EQ(listIDs(), test.kept);
  }
  // The limit outlives the test and the last case leaves it at 1, which would make a later
  // initialize in this process throw away all but one report.
  report_store_set_max_report_count(5);
}

TEST(ReportStoreTest, HandsOutFreshPathsAndReadsAndDeletesReports) {
  TempDir directory;
  // Neither "nested" nor "Reports" exists yet, so initialize has to create both levels.
  const std::string reports = directory.path() + "/nested/Reports";
  report_store_initialize("App", reports.c_str());
  EXPECT_TRUE(fs::is_directory(reports));

  char first[RURERECRASH_MAX_PATH_LENGTH];
  char second[RURERECRASH_MAX_PATH_LENGTH];
  // Each call writes a path into the buffer and returns the matching ID. IDs are consecutive and
  // above zero, which matters because rurerecrash_readReport refuses those below 1.
  const std::int64_t firstID = report_store_next_report_path(first);
  const std::int64_t secondID = report_store_next_report_path(second);
  EXPECT_EQ(secondID, firstID + 1);
  EXPECT_GT(firstID, 0);
  touch(first, R"({"report":{"timestamp":1}})");
  touch(second, "{}");

  // The store returns the text exactly as written, with the timestamp still a number. Turning it
  // into a date is left to rurerecrash_readReport.
  EXPECT_EQ(report_store_read_report(firstID), R"({"report":{"timestamp":1}})");
  EXPECT_FALSE(report_store_read_report(firstID + 100).has_value());

  report_store_delete_report(firstID);
  EXPECT_EQ(listIDs(), std::vector<std::int64_t>{secondID});
  // Deleting everything removes the reports but not their directory, so the store still has a
  // place to write to.
  report_store_delete_all();
  EXPECT_EQ(report_store_report_count(), 0);
  EXPECT_TRUE(fs::is_directory(reports));
}

// Goes through the store and the fixer in one call: report 7 is found by its ID, and its timestamp
// of 86400 seconds, exactly one day, comes back as the second of January 1970.
TEST(ReportStoreTest, ReadingAReportFixesIt) {
  TempDir directory;
  report_store_initialize("App", directory.path().c_str());
  char path[RURERECRASH_MAX_PATH_LENGTH];
  report_store_report_path(7, path);
  touch(path, R"({"report":{"timestamp":86400,"id":"x"}})");
  const auto text = rurerecrash_readReport(7);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(nlohmann::json::parse(*text)["report"]["timestamp"], "1970-01-02T00:00:00Z");

  // IDs below 1, missing reports and broken ones give nothing.
  EXPECT_FALSE(rurerecrash_readReport(0).has_value());
  EXPECT_FALSE(rurerecrash_readReport(-3).has_value());
  EXPECT_FALSE(rurerecrash_readReport(8).has_value());
  // Unlike 8, report 9 does exist, but its text ends before the timestamp's value. The fixer
  // refuses it, and the caller sees the same empty result as for a missing file.
  report_store_report_path(9, path);
  touch(path, R"({"report":{"timestamp":)");
  EXPECT_FALSE(rurerecrash_readReport(9).has_value());
}

// The place in the document decides, not the key's name. A timestamp becomes a date directly under
// the top-level "report" and under "recrash_report" then "report"; the ones at the top level, in
// "crash" and in a "report" inside "crash" stay numbers.
TEST(ReportFixerTest, TurnsOnlyTheReportTimestampsIntoDates) {
  const std::string input = R"({"report":{"timestamp":0,"id":"A"},)"
                            R"("crash":{"timestamp":5,"report":{"timestamp":6}},)"
                            R"("recrash_report":{"report":{"timestamp":1700000000}},)"
                            R"("timestamp":9,"list":[1,-2,3.5,true,null,"s"]})";
  const auto fixed = rurerecrashcrf_fixupCrashReport(input);
  ASSERT_TRUE(fixed.has_value());
  const auto report = nlohmann::json::parse(*fixed);
  // Zero is a real time, the epoch, and not a sign that the timestamp is absent.
  EXPECT_EQ(report["report"]["timestamp"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(report["report"]["id"], "A");
  EXPECT_EQ(report["crash"]["timestamp"], 5);
  EXPECT_EQ(report["crash"]["report"]["timestamp"], 6);
  EXPECT_EQ(report["recrash_report"]["report"]["timestamp"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(report["timestamp"], 9);
  EXPECT_EQ(report["list"], nlohmann::json::parse(R"([1,-2,3.5,true,null,"s"])"));
  // Pretty-printed with four spaces.
  EXPECT_NE(fixed->find("\n    \"report\""), std::string::npos);
}

// The date string made by the first pass must be left alone by the second. The numbers include the
// largest unsigned and the smallest signed 64-bit integers, which would lose digits if they passed
// through a double.
TEST(ReportFixerTest, FixingAFixedReportChangesNothing) {
  const std::string input =
      R"({"report":{"timestamp":1700000000},"n":[0.1,-2.5,1e300,3,18446744073709551615,)"
      R"(-9223372036854775808],"s":"caf\u00e9 \"quoted\" \\ \n"})";
  const auto once = rurerecrashcrf_fixupCrashReport(input);
  ASSERT_TRUE(once.has_value());
  // Compares the whole text and not just the parsed values, so spacing, escapes and number
  // formatting have to be stable as well.
  EXPECT_EQ(rurerecrashcrf_fixupCrashReport(*once), once);
  EXPECT_EQ(nlohmann::json::parse(*once)["n"], nlohmann::json::parse(input)["n"]);
  EXPECT_EQ(nlohmann::json::parse(*once)["s"], "caf\u00e9 \"quoted\" \\ \n");
}

// A date written as a real (or a number with damage after its digits, read
// as a real) becomes a date on the first pass, not on the second.
TEST(ReportFixerTest, DatesWrittenAsRealsAreDatesAtOnce) {
  // In the last case the digits before the damage count: 17149 seconds is 4 hours, 45 minutes and
  // 49 seconds after the epoch.
  const struct {
    std::string input;
    std::string date;
  } cases[] = {
      {R"({"report":{"timestamp":1700000000.0}})", "2023-11-14T22:13:20Z"},
      {R"({"report":{"timestamp":1.7e9}})", "2023-11-14T22:13:20Z"},
      {R"({"recrash_report":{"report":{"timestamp":17149-79289}}})", "1970-01-01T04:45:49Z"},
  };
  for (const auto& c : cases) {
    const auto once = rurerecrashcrf_fixupCrashReport(c.input);
    ASSERT_TRUE(once.has_value()) << c.input;
    EXPECT_EQ(rurerecrashcrf_fixupCrashReport(*once), once) << c.input;
    const auto report = nlohmann::json::parse(*once);
    // The report is const, and looking up an absent key in a const JSON object is not allowed, so
    // contains() chooses the branch first.
    const auto& date = report.contains("report") ? report["report"]["timestamp"]
                                                 : report["recrash_report"]["report"]["timestamp"];
    EXPECT_EQ(date, c.date) << c.input;
  }
  // Too large for any date: stays a number, and stays the same.
  const auto huge = rurerecrashcrf_fixupCrashReport(R"({"report":{"timestamp":1e300}})");
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(rurerecrashcrf_fixupCrashReport(*huge), huge);
}

// Damaged bytes that start like a number are no report: fixing them must not
// turn them into one that no longer reads.
TEST(ReportFixerTest, RefusesWhatIsNotAJSONObject) {
  // The first text is the tail of a date followed by what had been the rest of a report. The
  // number, the array and the string are valid JSON, yet they are refused too, because a report
  // must be an object.
  for (const std::string& input :
       {std::string(R"(024-05-06T03:08:09Z"}, "recrash_report": {"report": {"timestamp": 1}}})"),
        std::string("24"), std::string("[1,2]"), std::string("\"text\""), std::string("  \n")}) {
    EXPECT_FALSE(rurerecrashcrf_fixupCrashReport(input).has_value()) << input;
  }
  // Whitespace before the opening brace is no reason to refuse.
  const auto object = rurerecrashcrf_fixupCrashReport(" \n{\"a\":1}");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(rurerecrashcrf_fixupCrashReport(*object), object);
}

// Each bad byte becomes one replacement character, in keys as well as values: C0 and A5 give two,
// FF gives one. The valid three-byte E2 82 AC is kept. The literals are split before "b" because a
// hex escape would otherwise swallow it as another digit.
TEST(ReportFixerTest, RepairsTextThatIsNotUTF8) {
  // Thread names and paths are copied as the system gave them.
  const std::string input =
      "{\"name\":\"a\xC0\xA5"
      "b\",\"k\xFF\":[\"\xE2\x82\xAC ok\"]}";
  const auto fixed = rurerecrashcrf_fixupCrashReport(input);
  ASSERT_TRUE(fixed.has_value());
  ASSERT_TRUE(nlohmann::json::accept(*fixed)) << *fixed;
  const auto report = nlohmann::json::parse(*fixed);
  EXPECT_EQ(report["name"],
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(report["k\xEF\xBF\xBD"][0], "\xE2\x82\xAC ok");
}

TEST(ReportFixerTest, RefusesMalformedAndTooDeepReports) {
  // The object around the arrays counts as a level: 99 arrays make 100 levels, which is accepted,
  // while the 101 arrays below make 102, which is refused.
  const std::string deep100 = std::string(99, '[') + std::string(99, ']');
  const std::string deep101 = std::string(101, '[') + std::string(101, ']');
  EXPECT_TRUE(rurerecrashcrf_fixupCrashReport("{\"a\":" + deep100 + "}").has_value());
  const std::vector<std::string> malformed = {
      "",
      "{",
      R"({"report":)",
      R"({"a" 1})",
      R"({"a":tru})",
      "{\"a\":\"\x01\"}",
      R"({"a":[1,2})",
      "{\"a\":" + deep101 + "}",
  };
  for (const std::string& text : malformed) {
    // Shortened because the deeply nested text is over 200 characters long.
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_FALSE(rurerecrashcrf_fixupCrashReport(text).has_value());
  }
}

}  // namespace
