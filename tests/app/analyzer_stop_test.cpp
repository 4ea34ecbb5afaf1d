// Ending an analysis early: what the analyzer and its searches do when their
// StopCheck says stop at a given question, and that one that never says stop
// changes nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/analyzer/bounded_find.h"
#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/labelled_value_extractor.h"
#include "app/analyzer/stop_check.h"
#include "app/analyzer/varnel_framework_logs_analyzer.h"
#include "tests/support/large_log.h"

namespace pexamo {
namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// A StopCheck that counts the questions and says stop from the `stopAt`-th
// on (never when 0).
struct CountingStop {
  explicit CountingStop(std::size_t stopAtQuestion = 0) : stopAt(stopAtQuestion) {}
  StopCheck check() {
    return StopCheck([this] {
      ++asked;
      return stopAt != 0 && asked >= stopAt;
    });
  }
  std::size_t stopAt;
  std::size_t asked = 0;
};

std::string healthyExportWithoutBanner() {
  std::string_view lines = pexamo::test::kHealthyExport;
  lines.remove_prefix(lines.find('\n') + 1);
  return std::string(lines);
}

// Lines of earlier output (labels' first characters in each) up to about
// `bytes`, with no banner.
std::string earlierOutput(std::size_t bytes) {
  const std::string line = "2024-05-01 12:00:00.015 [VarnelFramework] Network reachability: wifi\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

TEST(StopCheck, AsksUntilTheFirstYesAndNeverAgain) {
  const StopCheck never;
  EXPECT_FALSE(never());
  EXPECT_FALSE(never.stopped());

  CountingStop third(3);
  const StopCheck check = third.check();
  EXPECT_FALSE(check());
  EXPECT_FALSE(check());
  EXPECT_FALSE(check.stopped());
  EXPECT_TRUE(check());
  EXPECT_TRUE(check.stopped());
  EXPECT_TRUE(check());
  EXPECT_EQ(third.asked, 3u);
}

// Logs that keep each pass of the analysis busy for a while: the search for
// banners, the label searches with their many candidate places, a value that
// runs over megabytes, and the marker searches through a large section.
struct LogCase {
  const char* name;
  std::string log;
};

std::vector<LogCase> busyLogs() {
  std::vector<LogCase> cases;
  cases.push_back({"a healthy export", std::string(pexamo::test::kHealthyExport)});
  cases.push_back(
      {"8 MiB of earlier output, no banner", earlierOutput(8 * kMebibyte) +
                                                 healthyExportWithoutBanner()});
  {
    std::string banners;
    while (banners.size() < 8 * kMebibyte) {
      banners += "============ Brief Info ============\n- OS: iOS 17.4\n";
    }
    cases.push_back({"8 MiB of banners", banners + std::string(pexamo::test::kHealthyExport)});
  }
  {
    std::string longLine = "- Bundle Identifier: ";
    longLine.append(8 * kMebibyte, 'x');
    cases.push_back({"a value of 8 MiB", longLine + "\n" + healthyExportWithoutBanner()});
  }
  // NUL bytes: no label's first character anywhere.
  cases.push_back({"16 MiB of NUL bytes", std::string(16 * kMebibyte, '\0')});
  return cases;
}

TEST(AnalyzerStop, AStopCheckThatNeverSaysStopChangesNothing) {
  for (const LogCase& c : busyLogs()) {
    SCOPED_TRACE(c.name);
    VarnelFrameworkLogsAnalyzer plain;
    plain.analyze(c.log, "com.example.app", ActivationFlow::modern);
    CountingStop never;
    VarnelFrameworkLogsAnalyzer asked;
    asked.analyze(c.log, "com.example.app", ActivationFlow::modern, never.check());
    EXPECT_FALSE(asked.stopped());
    EXPECT_EQ(asked.report(), plain.report());
    EXPECT_EQ(asked.isError(), plain.isError());
    EXPECT_GE(never.asked, 1u);
    // At the very least once for every MiB of the log: the banner search
    // alone goes through all of it.
    EXPECT_GE(never.asked, c.log.size() / kMebibyte);
  }
}

// Told to stop at its first question, in the middle, or at its last, the
// analysis ends there: no report, no error, nothing announced after its
// start, and the next analysis runs as usual.
TEST(AnalyzerStop, ToldToStopItEndsWithoutAResult) {
  for (const LogCase& c : busyLogs()) {
    SCOPED_TRACE(c.name);
    CountingStop never;
    VarnelFrameworkLogsAnalyzer counting;
    counting.analyze(c.log, "com.example.app", ActivationFlow::modern, never.check());
    const std::size_t questions = never.asked;
    for (const std::size_t stopAt : {std::size_t{1}, (questions + 1) / 2, questions}) {
      SCOPED_TRACE("stopped at question " + std::to_string(stopAt) + " of " +
                   std::to_string(questions));
      VarnelFrameworkLogsAnalyzer analyzer;
      analyzer.analyze(std::string(pexamo::test::kHealthyExport), "com.example.app",
                       ActivationFlow::modern);
      ASSERT_TRUE(analyzer.report().has_value());
      int changes = 0;
      analyzer.setChangeHandler([&] { ++changes; });
      CountingStop stop(stopAt);
      analyzer.analyze(c.log, "com.example.app", ActivationFlow::modern, stop.check());
      EXPECT_TRUE(analyzer.stopped());
      EXPECT_EQ(stop.asked, stopAt);
      EXPECT_FALSE(analyzer.report().has_value());
      EXPECT_FALSE(analyzer.isError());
      EXPECT_FALSE(analyzer.fault().has_value());
      EXPECT_EQ(changes, 2);  // the report cleared, the error cleared

      analyzer.analyze(c.log, "com.example.app", ActivationFlow::modern);
      EXPECT_FALSE(analyzer.stopped());
      EXPECT_EQ(analyzer.report(), counting.report());
    }
  }
}

TEST(AnalyzerStop, TheSearchesGiveNothingOnceToldToStop) {
  const std::string text = earlierOutput(4 * kMebibyte) + healthyExportWithoutBanner();
  for (const std::size_t stopAt : {1, 2, 5}) {
    SCOPED_TRACE("stopped at question " + std::to_string(stopAt));
    {
      CountingStop stop(stopAt);
      const StopCheck check = stop.check();
      EXPECT_EQ(findFrom(text, 0, "Resources Bundle:", &check), std::string_view::npos);
      EXPECT_EQ(findFrom(text, 0, "R", &check), std::string_view::npos);
      EXPECT_EQ(stop.asked, stopAt);
    }
    {
      CountingStop stop(stopAt);
      const StopCheck check = stop.check();
      EXPECT_EQ(briefInfoSection(text, &check), std::nullopt);
      EXPECT_EQ(stop.asked, stopAt);
    }
    {
      CountingStop stop(stopAt);
      const StopCheck check = stop.check();
      const LabelledValueExtractor extractor(text, -1, &check);
      EXPECT_EQ(extractor.extractValue("Resources Bundle:", "\n"), std::nullopt);
      // One that needs the backtracking engine is not begun.
      EXPECT_EQ(extractor.extractValue("- B[a-z]+ Identifier:", "\n"), std::nullopt);
      EXPECT_EQ(stop.asked, stopAt);
    }
  }
  // Not told to stop, they find what they find without one.
  CountingStop never;
  const StopCheck check = never.check();
  EXPECT_EQ(findFrom(text, 0, "Resources Bundle:", &check), findFrom(text, 0, "Resources Bundle:"));
  EXPECT_EQ(findFrom(text, 0, "R", &check), findFrom(text, 0, "R"));
  EXPECT_EQ(briefInfoSection(text, &check), briefInfoSection(text));
  const LabelledValueExtractor extractor(text, -1, &check);
  EXPECT_EQ(extractor.extractValue("Resources Bundle:", "\n"), " Found");
  EXPECT_EQ(extractor.extractValue("- B[a-z]+ Identifier:", "\n"), " com.example.app");
  EXPECT_FALSE(check.stopped());
}

// A value without a line break runs over the whole text: its scan asks on
// the way, not only the searches before and after it.
TEST(AnalyzerStop, ALongValueIsScannedBetweenQuestions) {
  std::string text = "- Bundle Identifier: ";
  text.append(32 * kMebibyte, 'x');
  CountingStop never;
  const StopCheck check = never.check();
  const LabelledValueExtractor extractor(text, -1, &check);
  EXPECT_EQ(extractor.extractValue("- Bundle Identifier:", "\n"), std::nullopt);
  // The value's scan once a MiB, then the search for the next "-" once every
  // window of at most 256 KiB.
  EXPECT_GE(never.asked, 32u + 128u);
}

TEST(AnalyzerStop, BoundedSearchesAskBeforeEveryWindow) {
  const std::string text(64 * kMebibyte, '.');
  for (const std::string_view needle : {std::string_view("x"), std::string_view("Brief Info")}) {
    SCOPED_TRACE(std::string(needle));
    CountingStop never;
    const StopCheck check = never.check();
    EXPECT_EQ(findFrom(text, 0, needle, &check), std::string_view::npos);
    // Windows of at most 256 KiB.
    EXPECT_GE(never.asked, text.size() / (256 * 1024));
  }
}

}  // namespace
}  // namespace pexamo
