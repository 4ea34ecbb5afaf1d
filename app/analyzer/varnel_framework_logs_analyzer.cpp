/*
 * Turns a diagnostics log into report rows, each with a value read from the log and the issues
 * found in it. The public analyze() stores its inputs, clears the previous outcome, cuts out the
 * last section and wraps it in a Section, through which the private overload reads one criterion
 * at a time. A run ends in one of three ways: a report, an error, or stopped with neither. Rows
 * are collected locally and published only at the end, so observers don't see a partial report.
 */
#include "app/analyzer/varnel_framework_logs_analyzer.h"

#include <string.h>

#include <stdexcept>

#include "app/analyzer/bounded_find.h"
#include "app/analyzer/brief_info_section.h"
#include "app/analyzer/labelled_value_extractor.h"
#include "app/analyzer/markdown.h"
#include "app/analyzer/numeric_compare.h"
#include "app/icu_regex.h"
#include "app/unicode_text.h"

namespace pexamo {
namespace {

// Ends every labelled value: a label whose line has no line feed after it gives no value.
constexpr std::string_view kLineFeed = "\n";

constexpr std::string_view kOSLabel = "- OS:";
constexpr std::string_view kDeviceLabel = "- Device:";
// Spans two lines, so that a "- Version:" line under some other heading is not taken for the
// framework's.
constexpr std::string_view kFrameworkVersionLabel = "Varnel Framework\n- Version:";
constexpr std::string_view kBundleIdentifierLabel = "- Bundle Identifier:";
constexpr std::string_view kResourcesBundleLabel = "Resources Bundle:";
constexpr std::string_view kAppDistributorLabel = "Fetched app distributor:";
constexpr std::string_view kPublicKeyNameLabel = "Public key name:";

constexpr std::string_view kSimulatorMarker = "Running on a Simulator";
constexpr std::string_view kPublicKeyLocatedMarker = "> Public key located";
constexpr std::string_view kSignatureFailureMarker = "RSA signature verification failed, no match";
constexpr std::string_view kUnlockActionMarker = "Varnel.VarnelURL.Action.unlock";
// Markers are compared as plain bytes, so the parentheses need no escapes, unlike those in
// extractor labels, which are pattern text.
constexpr std::string_view kUnauthorizedMarker =
    "Varnel.WebServiceError.responseError(Varnel.NetworkResponseError(statusCode: 401";

constexpr std::string_view kMinimumOSVersion = "17.4";
// Compared with the number in parentheses after the version, not with the version itself.
constexpr std::string_view kMinimumFrameworkBuild = "22";

// memmem rather than string_view::find: the markers' first characters are
// common in logs, and find() stops at each of them.
bool contains(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  return memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// Only the blank separates, and runs of blanks give no empty pieces. " iOS 17.4" gives "iOS" and
// "17.4". The pieces are views into the argument, which must outlive them.
std::vector<std::string_view> blankSeparatedPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    // The min turns npos into the end of the text, so the last piece is taken too; start then
    // becomes size + 1 and ends the loop.
    const std::size_t blank = std::min(text.find(' ', start), text.size());
    if (blank > start) pieces.push_back(text.substr(start, blank - start));
    start = blank + 1;
  }
  return pieces;
}

std::string trimmed(std::string_view text) {
  return std::string(trimWhitespaceAndNewlines(text));
}

}  // namespace

// The analysed section, searched as the UTF-8 text it is: no copy of it is
// made.
class VarnelFrameworkLogsAnalyzer::Section {
 public:
  // Keeps views and pointers only: the text and the StopCheck must outlive the section. The
  // extractor refuses texts that are too long with std::length_error, so construction belongs
  // inside the caller's try block.
  Section(std::string_view text, std::int32_t stackLimitBytes, const StopCheck* stop)
      : text_(text),
        extractor_(text, stackLimitBytes, stop),
        stackLimitBytes_(stackLimitBytes),
        stop_(stop) {}

  // In bounded windows (bounded_find.h), so that a search through a large
  // section can be stopped.
  bool contains(std::string_view part) const {
    // The empty part is answered here because findFrom needs a non-empty needle. A stopped search
    // reads as "not found", so the caller must ask the StopCheck before it uses the answer.
    return part.empty() || findFrom(text_, 0, part, stop_) != std::string_view::npos;
  }

  // The value comes untrimmed: "- OS: iOS 17.4" gives " iOS 17.4" with its leading blank.
  std::optional<std::string> valueAfter(std::string_view label) const {
    return extractor_.extractValue(label, kLineFeed);
  }

  // The text inside the first pair of parentheses of `value`.
  std::optional<std::string> buildNumber(std::string_view value) const {
    // Both arguments are pattern text, hence the escapes; escaped punctuation still counts as
    // literal, so no ICU search is needed. "1.0 (7)" gives "7", and a value without parentheses
    // gives nullopt.
    const LabelledValueExtractor inner(value, stackLimitBytes_);
    return inner.extractValue("\\(", "\\)");
  }

 private:
  std::string_view text_;
  LabelledValueExtractor extractor_;
  std::int32_t stackLimitBytes_;
  const StopCheck* stop_;
};

void VarnelFrameworkLogsAnalyzer::analyze(std::optional<std::string> logFileContents,
                                          std::optional<std::string> expectedBundleIdentifier,
                                          ActivationFlow expectedActivationFlow,
                                          StopCheck stop) {
  // The section and everything read from it are views into this member, so it must stay unchanged
  // until the rows are built.
  logFileContents_ = std::move(logFileContents);
  expectedBundleIdentifier_ = std::move(expectedBundleIdentifier);
  isVarnelMobileFlowExpected_ = expectedActivationFlow == ActivationFlow::modern;
  // The old outcome is cleared before any early return below, so that a stopped or failed run
  // cannot show the rows of the one before.
  fault_.reset();
  stopped_ = false;
  setReport(std::nullopt);
  setIsError(false);

  if (!logFileContents_) {
    setIsError(true);
    return;
  }
  const auto sectionText = briefInfoSection(*logFileContents_, &stop);
  // Must come before the check for a missing section: a stop gives nullopt as well, and would be
  // reported as an error.
  if (stop.stopped()) {
    stopped_ = true;
    return;
  }
  if (!sectionText) {
    setIsError(true);
    return;
  }

  std::vector<ReportEntry> rows;
  try {
    const Section section(*sectionText, limits_.regexStackLimitBytes, &stop);
    for (const AnalysisCriteria criteria : kAllAnalysisCriteria) {
      auto row = analyze(section, criteria);
      // A row read up to a stop may be wrong: none of them is kept.
      if (stop.stopped()) {
        stopped_ = true;
        return;
      }
      // A criterion without a row is left out and is no error, so the report can be shorter than
      // the list of criteria.
      if (row) rows.push_back(std::move(*row));
    }
  } catch (const RegexMatchFault& fault) {
    // A fault in one criterion ends the loop and drops the rows already read.
    fault_ = fault.what();
  } catch (const std::length_error& fault) {
    fault_ = std::string("log too large: ") + fault.what();
  }
  if (fault_) {
    setIsError(true);
    return;
  }
  setReport(std::move(rows));
}

// Builds one criterion's row, or gives nullopt when its value is not in the section. Checks under
// `mobile` apply to the Varnel Mobile flow alone; those of the bundle ID, resources, public key
// and activation attempt run in either flow.
std::optional<ReportEntry> VarnelFrameworkLogsAnalyzer::analyze(const Section& section,
                                                                AnalysisCriteria criteria) const {
  const bool mobile = isVarnelMobileFlowExpected_;
  ReportEntry row{std::string(title(criteria)), {}, {}};

  switch (criteria) {
    case AnalysisCriteria::platform:
    case AnalysisCriteria::osVersion: {
      const auto os = section.valueAfter(kOSLabel);
      if (!os) return std::nullopt;
      const auto pieces = blankSeparatedPieces(*os);
      if (pieces.empty()) return std::nullopt;
      if (criteria == AnalysisCriteria::platform) {
        row.value = trimmed(pieces.front());
        // Searches the whole OS value, while the row shows only its first piece.
        if (mobile && !contains(*os, "iOS")) {
          row.issues.emplace_back("Only **iOS** platform is supported.");
        }
      } else {
        row.value = trimmed(pieces.back());
        // The last piece is taken as the version. "17.10" passes because 10 is more than 4 as a
        // number; "17.3.1" fails at 3 against 4, and a bare "17" orders before "17.4".
        if (mobile && compareNumerically(pieces.back(), kMinimumOSVersion) < 0) {
          row.issues.emplace_back("The iOS version should be **`17.4`** or higher.");
        }
      }
      return row;
    }
    case AnalysisCriteria::device: {
      const auto device = section.valueAfter(kDeviceLabel);
      if (!device) return std::nullopt;
      row.value = trimmed(*device);
      if (mobile) {
        if (!contains(*device, "iPhone")) {
          row.issues.emplace_back("Only **iPhone** devices are supported.");
        }
        if (section.contains(kSimulatorMarker)) {
          row.issues.emplace_back("Simulators are not supported.");
        }
      }
      return row;
    }
    case AnalysisCriteria::frameworkVersion: {
      const auto version = section.valueAfter(kFrameworkVersionLabel);
      if (!version) return std::nullopt;
      // A version without a build number in parentheses gives no row at all, even though the
      // version itself was read.
      const auto build = section.buildNumber(*version);
      if (!build) return std::nullopt;
      row.value = trimmed(*version);
      // Numeric order matters here: build "9" is below "22", though as plain text it would sort
      // after it.
      if (mobile && compareNumerically(*build, kMinimumFrameworkBuild) < 0) {
        row.issues.emplace_back("The framework version should be **`4.3.0-beta.2`** or higher.");
      }
      return row;
    }
    case AnalysisCriteria::bundleIdentifier: {
      const auto identifier = section.valueAfter(kBundleIdentifierLabel);
      if (!identifier) return std::nullopt;
      row.value = trimmed(*identifier);
      // Compares with the trimmed value, since the raw one still has the blank after the label.
      // The match is exact, case included, and is skipped when no identifier is expected.
      if (expectedBundleIdentifier_ && *expectedBundleIdentifier_ != row.value) {
        // Both identifiers are outside text, so they go through markdownCodeSpan and cannot add
        // markup to the issue.
        row.issues.push_back("The bundle ID provided in Pexamo (**" +
                             markdownCodeSpan(*expectedBundleIdentifier_) +
                             "**)\ndoesn't match the one of the application (**" +
                             markdownCodeSpan(row.value) + "**).");
      }
      return row;
    }
    case AnalysisCriteria::resourcesBundle: {
      const auto resources = section.valueAfter(kResourcesBundleLabel);
      if (!resources) return std::nullopt;
      row.value = trimmed(*resources);
      if (!contains(*resources, "Found")) {
        row.issues.emplace_back(
            "Make sure to properly integrate **`VarnelFramework-Resources.bundle`**.");
      }
      return row;
    }
    case AnalysisCriteria::appDistributor: {
      const auto distributor = section.valueAfter(kAppDistributorLabel);
      if (!distributor) return std::nullopt;
      row.value = trimmed(*distributor);
      if (mobile && !contains(*distributor, "Varnel")) {
        row.issues.push_back(
            "To test the distribution via Varnel Mobile\nmake sure to build the app via "
            "Xcode\nand set the `Distribution` option to\n**`com.brumor.marketplace.ios.eu`**."
            "\n\n[Learn More](" +
            std::string(kVarnelMobileDistributionHelpURL) + ")");
      }
      return row;
    }
    case AnalysisCriteria::publicKey: {
      const auto name = section.valueAfter(kPublicKeyNameLabel);
      if (!name) return std::nullopt;
      row.value = trimmed(*name);
      // Both markers are looked for anywhere in the section, not just near the key's name, and one
      // row can carry both issues.
      if (!section.contains(kPublicKeyLocatedMarker)) {
        row.issues.emplace_back(
            "The Varnel public key couldn't be located. \nMake sure it's included as a "
            "resource\nand the name is set properly in the `VarnelConfiguration`.");
      }
      if (section.contains(kSignatureFailureMarker)) {
        row.issues.emplace_back(
            "The public keys seems to be incorrect. \n**Note: macOS, iOS (App Store) and iOS "
            "(Varnel Mobile) require different public keys.**");
      }
      return row;
    }
    case AnalysisCriteria::activationAttempt: {
      // The value comes from a marker instead of a label, so this criterion gives a row even when
      // nothing is found, and a completed report is never empty.
      row.value = section.contains(kUnlockActionMarker) ? "Found" : "Not Found";
      // Independent of the unlock marker: a "Not Found" row can still carry this issue.
      if (section.contains(kUnauthorizedMarker)) {
        row.issues.emplace_back(
            "There seems to be an issue with the QR code - try reloading the QR code.\nIf the "
            "issue persists try logging out and then logging in.\n**Note: each QR code is a "
            "one-time use only.**");
      }
      return row;
    }
  }
  return std::nullopt;
}

void VarnelFrameworkLogsAnalyzer::setIsError(bool value) {
  // Assigned before the handler runs, so a handler that reads the state sees the new value. It is
  // called even when the value is unchanged.
  isError_ = value;
  if (changeHandler_) changeHandler_();
}

void VarnelFrameworkLogsAnalyzer::setReport(std::optional<std::vector<ReportEntry>> report) {
  // A successful run passes here twice, first to clear the old report and then to publish the new
  // one.
  report_ = std::move(report);
  if (changeHandler_) changeHandler_();
}

}  // namespace pexamo
