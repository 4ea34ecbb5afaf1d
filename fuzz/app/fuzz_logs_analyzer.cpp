// Feeds arbitrary logs to the troubleshooting sheet's analyzer. The first byte
// picks the expected flow and whether a bundle identifier is expected; the
// rest is the log. Besides not crashing, every result must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/analyzer/varnel_framework_logs_analyzer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t setup = data[0];
  std::string log(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> expected;
  if (setup & 2) expected = "com.example.app";

  pexamo::VarnelFrameworkLogsAnalyzer analyzer;
  analyzer.analyze(std::move(log), expected,
                   (setup & 1) ? pexamo::ActivationFlow::modern : pexamo::ActivationFlow::legacy);

  // Either an error without a report, or a report that ends with the one row
  // every section has.
  if (analyzer.isError() == analyzer.report().has_value()) std::abort();
  if (const auto& report = analyzer.report()) {
    if (report->empty() || report->back().title != "Activation Attempt") std::abort();
  }
  return 0;
}
