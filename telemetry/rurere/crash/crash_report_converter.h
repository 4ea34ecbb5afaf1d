// RurereCrashReportConverter: turns one decoded crash report (as the crash
// facade reads it back, diagnosis included) into a fatal event: the crashed
// thread's exception and mechanism, every thread with its stack trace and
// registers, the debug images those stacks touch, and the scope that was in
// force at the crash (user, tags, extra, contexts, breadcrumbs, release,
// distribution, environment). A recrash report is converted from the first
// report embedded in it. Holds a copy of the report; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/exception.h"
#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/integrations/in_app_logic.h"

namespace rurere {

class RurereCrashReportConverter final {
 public:
  RurereCrashReportConverter(platform::Value report, RurereInAppLogic inAppLogic);

  // The event, or nullptr when the report cannot be converted.
  std::shared_ptr<RurereEvent> convertReportToEvent() const;

  std::vector<std::shared_ptr<RurereThread>> convertThreads() const;
  std::shared_ptr<RurereThread> threadAtIndex(std::size_t index) const;
  std::shared_ptr<RurereThread> crashedThread() const;
  std::shared_ptr<RurereStacktrace> stackTraceForThreadIndex(std::size_t index) const;
  std::vector<std::shared_ptr<RurereFrame>> stackFramesForThreadIndex(std::size_t index) const;
  platform::ValueDictionary registersForThreadIndex(std::size_t index) const;
  const platform::Value* binaryImageForAddress(std::uint64_t address) const;
  std::vector<std::shared_ptr<RurereDebugMeta>> debugMetaForThreads(
      const std::vector<std::shared_ptr<RurereThread>>& threads) const;
  std::optional<std::vector<std::shared_ptr<RurereException>>> convertExceptions() const;
  std::shared_ptr<RurereMechanism> extractMechanismOfType(const std::string& type) const;
  std::shared_ptr<RurereUser> convertUser() const;
  std::vector<std::shared_ptr<RurereBreadcrumb>> convertBreadcrumbs() const;
  static RurereEventLevel rurereLevelFromString(const std::optional<std::string>& level);

  const platform::ValueDictionary& userContext() const { return userContext_; }
  std::size_t crashedThreadIndex() const { return crashedThreadIndex_; }
  const std::optional<std::string>& diagnosis() const { return diagnosis_; }

 private:
  std::shared_ptr<RurereFrame> stackFrame(const platform::Value& frame) const;
  std::string enhanceValueFromNotableAddresses(std::string value) const;
  std::string enhanceValueFromCrashInfoMessage(std::string value) const;

  platform::Value report_;
  RurereInAppLogic inAppLogic_;
  platform::ValueDictionary userContext_;
  platform::Value exceptionContext_;
  platform::Value::Array binaryImages_;
  platform::Value::Array threads_;
  std::size_t crashedThreadIndex_ = 0;
  std::optional<std::string> diagnosis_;
};

}  // namespace rurere
