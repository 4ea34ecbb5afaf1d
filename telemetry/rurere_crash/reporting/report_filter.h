// Report filters: small steps that take a list of decoded crash reports and
// hand a (possibly changed) list to a completion. They compose into chains
// that end in a sink. Filters report failure only through their completion
// (completed false with an error) and never throw. A filter may be run from
// any thread; its completion runs on the thread where its inner work ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace rurere {

using RurereCrashReports = platform::Value::Array;
// (filtered reports, completed, error)
using RurereCrashReportFilterCompletion =
    std::function<void(RurereCrashReports, bool, std::optional<platform::Error>)>;

class RurereCrashReportFilter {
 public:
  virtual ~RurereCrashReportFilter() = default;
  // The completion is called once, when given (an empty function is allowed).
  virtual void filterReports(RurereCrashReports reports,
                             RurereCrashReportFilterCompletion onCompletion) = 0;
};

// Hands the reports on unchanged.
class RurereCrashReportFilterPassthrough final : public RurereCrashReportFilter {
 public:
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;
};

// Runs each filter on the same input and zips their outputs into one
// dictionary per report, each filter's element under its key.
class RurereCrashReportFilterCombine final : public RurereCrashReportFilter {
 public:
  RurereCrashReportFilterCombine(std::vector<std::shared_ptr<RurereCrashReportFilter>> filters,
                                 std::vector<std::string> keys);
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;

 private:
  std::vector<std::shared_ptr<RurereCrashReportFilter>> filters_;
  std::vector<std::string> keys_;
};

// Runs its filters one after another, each on the previous one's output.
// Not synchronised: add filters before running it.
class RurereCrashReportFilterPipeline final : public RurereCrashReportFilter {
 public:
  RurereCrashReportFilterPipeline() = default;
  explicit RurereCrashReportFilterPipeline(
      std::vector<std::shared_ptr<RurereCrashReportFilter>> filters);
  // Puts the filter at the front: the last one added runs first.
  void addFilter(std::shared_ptr<RurereCrashReportFilter> filter);
  const std::vector<std::shared_ptr<RurereCrashReportFilter>>& filters() const { return filters_; }
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;

 private:
  std::vector<std::shared_ptr<RurereCrashReportFilter>> filters_;
};

// Replaces each report by the value at a key ("/"-separated key path).
class RurereCrashReportFilterObjectForKey final : public RurereCrashReportFilter {
 public:
  RurereCrashReportFilterObjectForKey(std::string key, bool allowNotFound)
      : key_(std::move(key)), allowNotFound_(allowNotFound) {}
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;

 private:
  std::string key_;
  bool allowNotFound_;
};

// Replaces each report by a text of the values at the key paths, joined by
// the separator format, whose one "%@" receives the following key.
class RurereCrashReportFilterConcatenate final : public RurereCrashReportFilter {
 public:
  RurereCrashReportFilterConcatenate(std::string separatorFmt, std::vector<std::string> keys)
      : separatorFmt_(std::move(separatorFmt)), keys_(std::move(keys)) {}
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;

 private:
  std::string separatorFmt_;
  std::vector<std::string> keys_;
};

// Replaces each report by a dictionary of the values at the key paths, each
// under the path's last component.
class RurereCrashReportFilterSubset final : public RurereCrashReportFilter {
 public:
  explicit RurereCrashReportFilterSubset(std::vector<std::string> keyPaths)
      : keyPaths_(std::move(keyPaths)) {}
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;

 private:
  std::vector<std::string> keyPaths_;
};

// Bytes to UTF-8 text and back.
class RurereCrashReportFilterDataToString final : public RurereCrashReportFilter {
 public:
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;
};
class RurereCrashReportFilterStringToData final : public RurereCrashReportFilter {
 public:
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;
};

// An error in the filter's domain with code 0 and the text as description.
platform::Error rurere_crash_filter_error(const std::string& domain, const std::string& text);

}  // namespace rurere
