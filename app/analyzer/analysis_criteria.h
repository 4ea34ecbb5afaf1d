// The criteria that the log analyzer checks, in the order of the report rows.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace pexamo {

enum class AnalysisCriteria {
  platform,
  osVersion,
  device,
  frameworkVersion,
  bundleIdentifier,
  resourcesBundle,
  appDistributor,
  publicKey,
  activationAttempt,
};

inline constexpr std::array<AnalysisCriteria, 9> kAllAnalysisCriteria{
    AnalysisCriteria::platform,
    AnalysisCriteria::osVersion,
    AnalysisCriteria::device,
    AnalysisCriteria::frameworkVersion,
    AnalysisCriteria::bundleIdentifier,
    AnalysisCriteria::resourcesBundle,
    AnalysisCriteria::appDistributor,
    AnalysisCriteria::publicKey,
    AnalysisCriteria::activationAttempt,
};

// The row title of a criterion ("Platform", "OS Version", ...); titles are
// distinct and identify the rows.
constexpr std::string_view title(AnalysisCriteria criteria) {
  switch (criteria) {
    case AnalysisCriteria::platform:
      return "Platform";
    case AnalysisCriteria::osVersion:
      return "OS Version";
    case AnalysisCriteria::device:
      return "Device";
    case AnalysisCriteria::frameworkVersion:
      return "Framework Version";
    case AnalysisCriteria::bundleIdentifier:
      return "Bundle ID";
    case AnalysisCriteria::resourcesBundle:
      return "Resources Bundle";
    case AnalysisCriteria::appDistributor:
      return "App Distributor";
    case AnalysisCriteria::publicKey:
      return "Public Key";
    case AnalysisCriteria::activationAttempt:
      return "Activation Attempt";
  }
  return "";
}

// One row of the report: the criterion's title, the trimmed value read from
// the log, and the issues found, each a Markdown text, in the order found.
struct ReportEntry {
  std::string title;
  std::string value;
  std::vector<std::string> issues;

  friend bool operator==(const ReportEntry&, const ReportEntry&) = default;
};

}  // namespace pexamo
