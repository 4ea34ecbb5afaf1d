/*
 * Feeds edited copies of one healthy log to the analyzer and compares the resulting report rows,
 * their order and their issue texts. A typical test swaps a line with replaceLine, runs the log
 * through the fixture's analyze and picks a row by title. The flow argument decides whether the
 * mobile checks add issues, while the set of rows stays the same. Tests that expect an error call
 * the analyzer directly, because the fixture's helper expects success. The rest covers section
 * selection, change notices and odd input such as CR LF line ends, ill-formed UTF-8 and a 50 MiB
 * line.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/varnel_framework_logs_analyzer.h"
#include "tests/support/large_log.h"

namespace pexamo {
namespace {

using Lines = std::map<std::string, std::string>;

// The issue texts are compared character for character, Markdown and line breaks included, so a
// change of wording in the analyzer has to be repeated here.
const char* const kIOSIssue = "Only **iOS** platform is supported.";
const char* const kVersionIssue = "The iOS version should be **`17.4`** or higher.";
const char* const kIPhoneIssue = "Only **iPhone** devices are supported.";
const char* const kSimulatorIssue = "Simulators are not supported.";
// The text names a version, but the check goes by the build number in parentheses: (21) gets this
// issue and (22) does not.
const char* const kFrameworkIssue = "The framework version should be **`4.3.0-beta.2`** or higher.";
const char* const kResourcesIssue =
    "Make sure to properly integrate **`VarnelFramework-Resources.bundle`**.";
const char* const kKeyMissingIssue =
    "The Varnel public key couldn't be located. \nMake sure it's included as a resource\nand the "
    "name is set properly in the `VarnelConfiguration`.";
const char* const kKeyWrongIssue =
    "The public keys seems to be incorrect. \n**Note: macOS, iOS (App Store) and iOS (Varnel "
    "Mobile) require different public keys.**";
const char* const kQRIssue =
    "There seems to be an issue with the QR code - try reloading the QR code.\nIf the issue "
    "persists try logging out and then logging in.\n**Note: each QR code is a one-time use "
    "only.**";

// A healthy "Brief Info" section after some earlier output.
std::string healthyLog() {
  return "2024-05-01 app started\n" + std::string(pexamo::test::kHealthyExport);
}

// Replaces the text from the first occurrence of the prefix up to the next line feed, which stays,
// as does anything before the prefix on that line. Without a later line feed the replacement runs
// to the end of the log. A prefix that is not found fails the expectation, and replace then throws
// std::out_of_range because the position is npos.
std::string replaceLine(std::string log, const std::string& prefix, const std::string& line) {
  const auto at = log.find(prefix);
  EXPECT_NE(at, std::string::npos) << prefix;
  const auto end = log.find('\n', at);
  log.replace(at, end - at, line);
  return log;
}

// GoogleTest builds a new fixture for each test, so no analyzer state passes from one test to
// another. Within a test the same analyzer is used again and again, which also checks that a run
// leaves nothing behind for the next.
class LogsAnalyzer : public testing::Test {
 protected:
  // For logs that must be analysed without error. A missing report becomes an empty list, so the
  // caller's comparisons fail normally instead of reading an empty optional. The default
  // identifier is the one in the healthy log, so the Bundle ID row has no issue unless a test
  // changes either side.
  std::vector<ReportEntry> analyze(std::optional<std::string> log,
                                   ActivationFlow flow = ActivationFlow::modern,
                                   std::optional<std::string> expected = "com.example.app") {
    analyzer_.analyze(std::move(log), std::move(expected), flow);
    EXPECT_FALSE(analyzer_.isError());
    return analyzer_.report().value_or(std::vector<ReportEntry>{});
  }

  // The row with `title`, or a row titled "<missing>".
  static ReportEntry row(const std::vector<ReportEntry>& rows, std::string_view title) {
    for (const auto& entry : rows) {
      if (entry.title == title) return entry;
    }
    // The placeholder has no issues either, so a test for a missing row has to look at the title,
    // not at an empty issue list.
    return ReportEntry{"<missing>", {}, {}};
  }

  // Keeps the report's order, so comparing titles checks both which rows exist and how they are
  // sorted.
  static std::vector<std::string> titles(const std::vector<ReportEntry>& rows) {
    std::vector<std::string> out;
    for (const auto& entry : rows) out.push_back(entry.title);
    return out;
  }

  // Holds the outcome of the latest analysis, which tests read after analyze returns: error flag,
  // fault, report and the stored inputs.
  VarnelFrameworkLogsAnalyzer analyzer_;
};

TEST_F(LogsAnalyzer, HealthyLogGivesEveryRowWithoutIssues) {
  const auto rows = analyze(healthyLog());
  // The comparison includes row order. Platform and OS Version both come from the single "- OS:"
  // line.
  const std::vector<ReportEntry> expected{
      {"Platform", "iOS", {}},
      {"OS Version", "17.4", {}},
      {"Device", "iPhone15,2", {}},
      {"Framework Version", "4.3.0 (22)", {}},
      {"Bundle ID", "com.example.app", {}},
      {"Resources Bundle", "Found", {}},
      {"App Distributor", "Varnel Mobile", {}},
      {"Public Key", "varnel_public_key", {}},
      {"Activation Attempt", "Found", {}},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(analyzer_.isVarnelMobileFlowExpected());
  // The analyzer keeps the whole log it was given, including the line before the section it
  // analysed.
  EXPECT_EQ(analyzer_.logFileContents(), healthyLog());
  EXPECT_EQ(analyzer_.expectedBundleIdentifier(), "com.example.app");
}

TEST_F(LogsAnalyzer, MobileOnlyChecksRunOnlyForTheMobileFlow) {
  // One log that breaks the platform, version, device, build number and distributor checks
  // together, so each row must collect its own issue without hiding the others.
  std::string log = healthyLog();
  log = replaceLine(log, "- OS:", "- OS: macOS 14.1");
  log = replaceLine(log, "- Device:", "- Device: Mac14,2");
  log = replaceLine(log, "- Version:", "- Version: 4.2.0 (21)");
  log = replaceLine(log, "Fetched app distributor:", "Fetched app distributor: App Store");
  // Appended at the end, the line falls in the analysed section. It gives no row of its own but
  // adds a second issue to Device, after the iPhone one.
  log += "Running on a Simulator\n";

  const auto mobile = analyze(log, ActivationFlow::modern);
  EXPECT_EQ(row(mobile, "Platform").issues, std::vector<std::string>{kIOSIssue});
  EXPECT_EQ(row(mobile, "OS Version").issues, std::vector<std::string>{kVersionIssue});
  EXPECT_EQ(row(mobile, "Device").issues,
            (std::vector<std::string>{kIPhoneIssue, kSimulatorIssue}));
  EXPECT_EQ(row(mobile, "Framework Version").issues, std::vector<std::string>{kFrameworkIssue});
  const auto distributor = row(mobile, "App Distributor");
  ASSERT_EQ(distributor.issues.size(), 1u);
  EXPECT_EQ(distributor.issues[0],
            "To test the distribution via Varnel Mobile\nmake sure to build the app via Xcode\nand "
            "set the `Distribution` option to\n**`com.brumor.marketplace.ios.eu`**.\n\n[Learn "
            "More](" +
                std::string(kVarnelMobileDistributionHelpURL) + ")");

  // The same log in the other flow keeps the same rows in the same order, but without issues. The
  // bundle identifier still matches, so that check, which runs in both flows, is silent too.
  const auto store = analyze(log, ActivationFlow::legacy);
  EXPECT_EQ(titles(store), titles(mobile));
  for (const auto& entry : store) EXPECT_TRUE(entry.issues.empty()) << entry.title;
  EXPECT_FALSE(analyzer_.isVarnelMobileFlowExpected());
}

TEST_F(LogsAnalyzer, OSVersionsCompareNumerically) {
  // Components compare as numbers: 17.10 passes because 10 is greater than 4, though as text it
  // would sort before 17.4, and 9.9 fails because 9 is less than 17. A missing component counts
  // against the version, so plain 17 fails, and 17.3.1 is already decided at 3 against 4.
  const std::pair<const char*, bool> cases[] = {
      {"- OS: iOS 17.4", true},    {"- OS: iOS 17.10", true}, {"- OS: iOS 18.0.1", true},
      {"- OS: iOS 17.3.1", false}, {"- OS: iOS 17", false},   {"- OS: iOS 9.9", false},
  };
  for (const auto& [line, passes] : cases) {
    const auto rows = analyze(replaceLine(healthyLog(), "- OS:", line));
    EXPECT_EQ(row(rows, "OS Version").issues.empty(), passes) << line;
  }
}

TEST_F(LogsAnalyzer, OSLineWithOnePieceOrNone) {
  // With a single word after the label, that word fills both rows.
  auto rows = analyze(replaceLine(healthyLog(), "- OS:", "- OS: iOS"));
  EXPECT_EQ(row(rows, "Platform"), (ReportEntry{"Platform", "iOS", {}}));
  // A word orders after "17.4": the version check passes.
  EXPECT_EQ(row(rows, "OS Version"), (ReportEntry{"OS Version", "iOS", {}}));

  // Nothing or only blanks after the label drops both rows that depend on the line, leaving seven
  // of the nine.
  for (const char* line : {"- OS:", "- OS:   "}) {
    rows = analyze(replaceLine(healthyLog(), "- OS:", line));
    EXPECT_EQ(row(rows, "Platform").title, "<missing>") << line;
    EXPECT_EQ(row(rows, "OS Version").title, "<missing>") << line;
    EXPECT_EQ(rows.size(), 7u);
  }
}

TEST_F(LogsAnalyzer, FrameworkBuildNumbers) {
  // The dotted version plays no part in the result: 4.3.0-beta.2 is the very version the issue
  // text asks for, yet it fails because its first parentheses hold 9.
  const std::pair<const char*, bool> cases[] = {
      {"- Version: 4.3.0 (22)", true},
      {"- Version: 5.0.0 (100)", true},
      {"- Version: 4.2.9 (21)", false},
      {"- Version: 4.3.0-beta.2 (9) (30)", false},  // the first parentheses count
  };
  for (const auto& [line, passes] : cases) {
    const auto rows = analyze(replaceLine(healthyLog(), "- Version:", line));
    EXPECT_EQ(row(rows, "Framework Version").issues.empty(), passes) << line;
  }
  // Without a build number there is no row at all, in either flow.
  for (const auto flow : {ActivationFlow::modern, ActivationFlow::legacy}) {
    const auto rows = analyze(replaceLine(healthyLog(), "- Version:", "- Version: 4.3.0"), flow);
    EXPECT_EQ(row(rows, "Framework Version").title, "<missing>");
  }
  const auto rows = analyze(replaceLine(healthyLog(), "- Version:", "- Version: 4.3.0 (22)"));
  EXPECT_EQ(row(rows, "Framework Version").value, "4.3.0 (22)");
}

TEST_F(LogsAnalyzer, BundleIdentifierComparison) {
  // The tab and the blanks around the identifier are trimmed from the log's value before the
  // comparison, so this still equals com.example.app.
  const std::string log =
      replaceLine(healthyLog(), "- Bundle Identifier:", "- Bundle Identifier: \tcom.example.app  ");
  EXPECT_TRUE(row(analyze(log), "Bundle ID").issues.empty());
  // Without an expected identifier there is nothing to compare, and the row appears without an
  // issue.
  EXPECT_TRUE(row(analyze(log, ActivationFlow::legacy, std::nullopt), "Bundle ID").issues.empty());

  // The comparison is case-sensitive and also runs in the legacy flow, unlike the mobile checks.
  const auto mismatch = row(analyze(log, ActivationFlow::legacy, "com.Example.app"), "Bundle ID");
  EXPECT_EQ(mismatch.value, "com.example.app");
  EXPECT_EQ(mismatch.issues,
            std::vector<std::string>{"The bundle ID provided in Pexamo (**`com.Example.app`**)\n"
                                     "doesn't match the one of the application "
                                     "(**`com.example.app`**)."});
  // The expected text is used as it is, untrimmed.
  EXPECT_EQ(
      row(analyze(log, ActivationFlow::legacy, " com.example.app"), "Bundle ID").issues.size(), 1u);
}

TEST_F(LogsAnalyzer, LogValuesCannotPlantMarkdown) {
  // The backtick in the value would close a one-backtick code span, and the rest would then be
  // read as bold text and a link.
  const std::string log = replaceLine(
      healthyLog(),
      "- Bundle Identifier:", "- Bundle Identifier: x`**)[Update here](https://evil.test)`");
  const auto entry = row(analyze(log, ActivationFlow::legacy, "com.example.app"), "Bundle ID");
  ASSERT_EQ(entry.issues.size(), 1u);
  // A span fenced with two backticks can hold single ones as plain text. The blanks inside the
  // fence keep the value's final backtick from joining it, and Markdown drops them on display. The
  // expected identifier has no backtick and keeps the short fence.
  EXPECT_EQ(entry.issues[0],
            "The bundle ID provided in Pexamo (**`com.example.app`**)\ndoesn't match the one of "
            "the application (**`` x`**)[Update here](https://evil.test)` ``**).");
}

TEST_F(LogsAnalyzer, ResourcesPublicKeyAndActivationChecks) {
  // The value is case-sensitive: "found" is shown as it stands but does not count as "Found".
  std::string log = replaceLine(healthyLog(), "Resources Bundle:", "Resources Bundle: found");
  // One edit causes two issues: the line saying that the key was located is gone, and a failed
  // signature check takes its place.
  log = replaceLine(log, "> Public key located", "RSA signature verification failed, no match");
  // Removing the handled action turns the row to "Not Found", and the 401 response error adds the
  // QR code issue.
  log = replaceLine(log, "Handled Varnel.VarnelURL.Action.unlock",
                    "Varnel.WebServiceError.responseError(Varnel.NetworkResponseError(statusCode: "
                    "401, body: nil))");
  // These three checks do not depend on the flow, so both flows must give the same issues.
  for (const auto flow : {ActivationFlow::modern, ActivationFlow::legacy}) {
    const auto rows = analyze(log, flow);
    EXPECT_EQ(row(rows, "Resources Bundle"),
              (ReportEntry{"Resources Bundle", "found", {kResourcesIssue}}));
    EXPECT_EQ(row(rows, "Public Key").issues,
              (std::vector<std::string>{kKeyMissingIssue, kKeyWrongIssue}));
    EXPECT_EQ(row(rows, "Activation Attempt"),
              (ReportEntry{"Activation Attempt", "Not Found", {kQRIssue}}));
  }
  // Without a "Public key name:" line there is no row, whatever else the log says.
  const auto rows = analyze(replaceLine(log, "Public key name:", "Key: none"));
  EXPECT_EQ(row(rows, "Public Key").title, "<missing>");
}

TEST_F(LogsAnalyzer, SectionSelection) {
  const std::string banner(kBriefInfoBanner);
  // Only the text after the last banner counts.
  auto rows = analyze("- Device: iPad\n" + banner + "\n- OS: iOS 17.4\n");
  EXPECT_EQ(titles(rows),
            (std::vector<std::string>{"Platform", "OS Version", "Activation Attempt"}));
  // A log that ends with the banner is analysed on the text before it.
  rows = analyze("- Device: iPhone\n" + banner);
  EXPECT_EQ(titles(rows), (std::vector<std::string>{"Device", "Activation Attempt"}));
  // Without a banner the whole log counts; any section gives the activation row.
  rows = analyze("nothing useful");
  // "Not Found" by itself carries no issue, since this log has no response error.
  EXPECT_EQ(rows, (std::vector<ReportEntry>{{"Activation Attempt", "Not Found", {}}}));
}

TEST_F(LogsAnalyzer, NoTextToAnalyseIsAnError) {
  const std::string banner(kBriefInfoBanner);
  // No log, an empty log, a lone banner and two adjoining banners all leave no text on either side
  // of a banner to fall back on.
  for (const std::optional<std::string>& log :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(banner), std::optional<std::string>(banner + banner)}) {
    analyzer_.analyze(log, "com.example.app", ActivationFlow::legacy);
    EXPECT_TRUE(analyzer_.isError());
    EXPECT_EQ(analyzer_.report(), std::nullopt);
    // Missing text sets the error flag but is not a fault, so the two have to be checked
    // separately.
    EXPECT_EQ(analyzer_.fault(), std::nullopt);
  }
  // The next analysis starts clean.
  analyze(healthyLog());
  EXPECT_EQ(analyzer_.report()->size(), 9u);
}

TEST_F(LogsAnalyzer, LabelsAtLineEndsAndFileEnd) {
  // A label followed directly by a line feed gives an empty value.
  auto rows = analyze(replaceLine(healthyLog(), "- Device:", "- Device:"));
  // An empty device still makes a row, unlike an empty OS line, and fails the iPhone check.
  EXPECT_EQ(row(rows, "Device"), (ReportEntry{"Device", "", {kIPhoneIssue}}));
  // The last line without a final line feed is not found.
  std::string log = healthyLog() + "Fetched app distributor: Varnel";
  // The longer prefix matches the original line and not the appended one, which lacks "Mobile".
  // After the edit the unterminated last line is the sole distributor line.
  log = replaceLine(log, "Fetched app distributor: Varnel Mobile", "other");
  rows = analyze(log);
  EXPECT_EQ(row(rows, "App Distributor").title, "<missing>");
}

TEST_F(LogsAnalyzer, CarriageReturnLineFeedLogHasOnlyTheActivationRow) {
  // Puts a carriage return before each line feed. A labelled value must reach the line feed
  // without crossing another line terminator, so those rows vanish, while the activation check
  // needs no value and still finds its text.
  std::string log;
  for (const char c : healthyLog()) {
    if (c == '\n') log += '\r';
    log += c;
  }
  EXPECT_EQ(analyze(log), (std::vector<ReportEntry>{{"Activation Attempt", "Found", {}}}));
}

TEST_F(LogsAnalyzer, ChangesAreAnnouncedAndAnalysisStartsFromNothing) {
  std::vector<std::pair<bool, bool>> seen;  // (report present, isError) at each change
  // The handler reads the analyzer at the moment of each notice, so the list records the states in
  // between and not just the final one.
  analyzer_.setChangeHandler(
      [&] { seen.emplace_back(analyzer_.report().has_value(), analyzer_.isError()); });
  analyzer_.analyze(std::nullopt, std::nullopt, ActivationFlow::legacy);
  analyzer_.analyze(healthyLog(), std::nullopt, ActivationFlow::legacy);
  // Each run gives three notices, even where the pair does not change. The second run's first
  // notice still shows the earlier error, the next shows it cleared, and the report arrives with
  // the last. An observer never sees a report together with an error here.
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{
                      {false, false},
                      {false, false},
                      {false, true},  // absent log
                      {false, true},
                      {false, false},
                      {true, false},  // healthy log
                  }));
  analyzer_.setIsError(true);
  EXPECT_TRUE(analyzer_.isError());
}

TEST_F(LogsAnalyzer, FiftyMegabyteLabelledLine) {
  std::string log = healthyLog();
  std::string device = "- Device: iPhone ";
  device.append(50u << 20, 'x');
  log = replaceLine(log, "- Device:", device);
  // Moving the log spares another copy of more than 50 MiB.
  const auto rows = analyze(std::move(log));
  ASSERT_EQ(rows.size(), 9u);
  const auto entry = row(rows, "Device");
  // The 7 extra bytes are "iPhone " with its blank; the blank after the label has been trimmed.
  EXPECT_EQ(entry.value.size(), (50u << 20) + 7);
  EXPECT_TRUE(entry.issues.empty());
  EXPECT_EQ(row(rows, "Bundle ID").value, "com.example.app");
}

TEST_F(LogsAnalyzer, InvalidUtf8DoesNotStopTheAnalysis) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, and each becomes its own U+FFFD, the bytes EF BF BD.
  // The text before them is kept, so the row survives.
  const auto rows = analyze(replaceLine(healthyLog(), "- Device:", "- Device: iPhone\xFF\xFE"));
  EXPECT_EQ(row(rows, "Device").value, "iPhone\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pexamo

namespace pexamo {
namespace {

// Builds its own analyzer because the fixture's one has the default limits. GoogleTest does not
// let TEST and TEST_F share a suite name, so this test cannot join LogsAnalyzer.
TEST(LogsAnalyzerFaults, TheLabelsNeedNoBacktrackingEngine) {
  // The fixed labels are searched in the UTF-8 text itself: even a
  // backtracking stack too small for any regular-expression match leaves
  // every row in place (no engine failure can pass for a missing label).
  VarnelFrameworkLogsAnalyzer analyzer(VarnelFrameworkLogsAnalyzer::Limits{1});
  analyzer.analyze(healthyLog(), std::nullopt, ActivationFlow::modern);
  EXPECT_FALSE(analyzer.isError());
  EXPECT_EQ(analyzer.fault(), std::nullopt);
  ASSERT_TRUE(analyzer.report());
  EXPECT_EQ(analyzer.report()->size(), 9u);
}

}  // namespace
}  // namespace pexamo
