// The end of the crash-report pipeline and the scope mirror.
//
// RurereCrashReportSink converts each stored report to an event and
// captures it through the current hub with a copy of the hub's scope that
// carries the report's attachments. When the last launch crashed within
// 2 s of its start, the reports are sent on the calling thread and flushed
// before it returns, so a crash loop at start still reports; otherwise they
// are sent on the sink's queue.
//
// RurereCrashInstallationReporter is the installation the SDK uses: a new
// sink for every send, and a log line of what was sent.
//
// RurereCrashScopeObserver mirrors every scope change into the recorder as
// sorted-key JSON text, so that the crash-time writer only copies finished
// text. Any thread; the recorder guards its copies.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/scope/scope_observer.h"
#include "telemetry/rurere_crash/reporting/crash_installation.h"
#include "telemetry/rurere_crash/reporting/report_filter.h"

namespace rurere {

class RurereCrashReportSink final : public RurereCrashReportFilter,
                                    public std::enable_shared_from_this<RurereCrashReportSink> {
 public:
  // Owned through a shared pointer: a send on the queue keeps it alive.
  RurereCrashReportSink(RurereInAppLogic inAppLogic,
                        std::shared_ptr<RurereCrashWrapper> crashWrapper,
                        std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue);
  void filterReports(RurereCrashReports reports,
                     RurereCrashReportFilterCompletion onCompletion) override;
  // Converts and captures each report; the completion gets the reports
  // that became events.
  void sendReports(const RurereCrashReports& reports,
                   const RurereCrashReportFilterCompletion& onCompletion);

 private:
  RurereInAppLogic inAppLogic_;
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
};

class RurereCrashInstallationReporter final : public RurereCrashInstallation {
 public:
  RurereCrashInstallationReporter(std::shared_ptr<RurereCrash> crashReporter,
                                  RurereInAppLogic inAppLogic,
                                  std::shared_ptr<RurereCrashWrapper> crashWrapper,
                                  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue);
  std::shared_ptr<RurereCrashReportFilter> sink() override;
  // Logs failures and the number sent; the completion runs only when the
  // pipeline completed.
  void sendAllReports(RurereCrashReportFilterCompletion completion);

 private:
  RurereInAppLogic inAppLogic_;
  std::shared_ptr<RurereCrashWrapper> crashWrapper_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
};

class RurereCrashScopeObserver final : public RurereScopeObserver {
 public:
  explicit RurereCrashScopeObserver(std::int64_t maxBreadcrumbs);
  void setUser(const std::shared_ptr<RurereUser>& user) override;
  void setTags(const std::optional<std::map<std::string, std::string>>& tags) override;
  void setExtras(const std::optional<platform::ValueDictionary>& extras) override;
  void setContext(const std::optional<platform::ValueDictionary>& context) override;
  void setDist(const std::optional<std::string>& dist) override;
  void setEnvironment(const std::optional<std::string>& environment) override;
  void setFingerprint(const std::optional<std::vector<std::string>>& fingerprint) override;
  void setLevel(RurereEventLevel level) override;
  void addSerializedBreadcrumb(const platform::ValueDictionary& crumb) override;
  void clearBreadcrumbs() override;
  void clear() override;

  // Sorted-key JSON text of the value; nullopt (logged) when it cannot be
  // encoded.
  static std::optional<std::string> toJSONEncodedCString(const platform::Value& value);
};

}  // namespace rurere
