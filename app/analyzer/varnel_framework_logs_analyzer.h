// The troubleshooting sheet's log analyzer: checks the "Brief Info" section of
// a diagnostics log exported by the platform SDK against what a working
// integration shows, criterion by criterion.
//
// analyze() replaces the results of the previous call: `report` holds one row
// per criterion whose data the log holds, in criterion order; `isError` is set
// when there is no text to analyse. Advice texts are Markdown; values taken
// from the log go into them only as code spans that they cannot close (see
// markdown.h), so a crafted log can plant no link or formatting.
//
// The section is searched as the UTF-8 text it is, without a copy and without
// the backtracking engine (see labelled_value_extractor.h), in time linear in
// its size. Should a lookup ever need the engine, a failure inside it (its
// backtracking stack or memory) does not pass for a missing value: the
// analysis then fails as a whole, with `isError` set and `fault()` saying why.
//
// An analysis given a StopCheck asks it all along its passes over the text
// (see stop_check.h); once it says stop, the analysis ends at once with
// `stopped()` true, `report` absent and `isError` false, and its result means
// nothing. Without one, or while it says go on, nothing changes.
//
// Not synchronised: use an instance from one thread (the sheet's, the main
// thread). The change handler, if set, runs on that thread after each change
// of `report` or `isError`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/analyzer/analysis_criteria.h"
#include "app/analyzer/stop_check.h"
#include "app/options.h"
#include "pexamo/deployment.h"

namespace pexamo {

// Where the app-distributor advice's "Learn More" link points.
inline constexpr std::string_view kVarnelMobileDistributionHelpURL =
    deployment::kMobileDistributionHelpUrl;

class LabelledValueExtractor;

class VarnelFrameworkLogsAnalyzer final {
 public:
  struct Limits {
    // ICU's backtracking stack limit in bytes; negative keeps ICU's default.
    std::int32_t regexStackLimitBytes = -1;
  };

  VarnelFrameworkLogsAnalyzer() = default;
  explicit VarnelFrameworkLogsAnalyzer(Limits limits) : limits_(limits) {}

  void analyze(std::optional<std::string> logFileContents,
               std::optional<std::string> expectedBundleIdentifier,
               ActivationFlow expectedActivationFlow, StopCheck stop = StopCheck());

  const std::optional<std::vector<ReportEntry>>& report() const { return report_; }
  bool isError() const { return isError_; }
  // The sheet clears the error when its alert is dismissed.
  void setIsError(bool value);
  // Why the last analysis failed inside the engine; nullopt otherwise.
  const std::optional<std::string>& fault() const { return fault_; }
  // Whether the last analysis was told to stop before it was done.
  bool stopped() const { return stopped_; }

  const std::optional<std::string>& logFileContents() const { return logFileContents_; }
  const std::optional<std::string>& expectedBundleIdentifier() const {
    return expectedBundleIdentifier_;
  }
  bool isVarnelMobileFlowExpected() const { return isVarnelMobileFlowExpected_; }

  void setChangeHandler(std::function<void()> handler) { changeHandler_ = std::move(handler); }

 private:
  class Section;

  std::optional<ReportEntry> analyze(const Section& section, AnalysisCriteria criteria) const;
  void setReport(std::optional<std::vector<ReportEntry>> report);

  Limits limits_;
  std::optional<std::string> logFileContents_;
  std::optional<std::string> expectedBundleIdentifier_;
  bool isVarnelMobileFlowExpected_ = false;
  std::optional<std::vector<ReportEntry>> report_;
  bool isError_ = false;
  std::optional<std::string> fault_;
  bool stopped_ = false;
  std::function<void()> changeHandler_;
};

}  // namespace pexamo
