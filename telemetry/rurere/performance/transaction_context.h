// RurereTransactionContext: the span context of a transaction's root span,
// with its name, name source, the parent's sampling decision and the rate
// behind its own decision. The parent decision and the rate are guarded so
// any thread may read or change them; the rest is fixed at creation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/performance/span_context.h"

namespace rurere {

enum class RurereTransactionNameSource : std::int64_t {
  custom = 0,
  url = 1,
  route = 2,
  view = 3,
  component = 4,
  task = 5,
};

// "url", "route", "view", "component", "task"; "custom" for anything else.
std::string_view string_for_name_source(RurereTransactionNameSource source);

class RurereTransactionContext final : public RurereSpanContext {
 public:
  // Name source custom, origin "manual", fresh ids, no parent.
  RurereTransactionContext(std::string name, std::string operation,
                           RurereSampleDecision sampled = RurereSampleDecision::undecided);
  // Name source custom, origin "manual", decision undecided.
  RurereTransactionContext(std::string name, std::string operation, RurereId traceId,
                           RurereSpanId spanId, std::optional<RurereSpanId> parentSpanId,
                           RurereSampleDecision parentSampled);
  // Fresh ids, no parent, parent decision undecided.
  RurereTransactionContext(std::string name, RurereTransactionNameSource nameSource,
                           std::string operation, std::string origin,
                           RurereSampleDecision sampled = RurereSampleDecision::undecided);
  // The designated form.
  RurereTransactionContext(std::string name, RurereTransactionNameSource nameSource,
                           std::string operation, std::string origin, RurereId traceId,
                           RurereSpanId spanId, std::optional<RurereSpanId> parentSpanId,
                           RurereSampleDecision sampled, RurereSampleDecision parentSampled);
  // A copy with another decision (the hub's copy after sampling).
  RurereTransactionContext(const RurereTransactionContext& other, RurereSampleDecision sampled);
  RurereTransactionContext(const RurereTransactionContext& other);

  const std::string& name() const { return name_; }
  RurereTransactionNameSource nameSource() const { return nameSource_; }
  bool forNextAppLaunch() const { return forNextAppLaunch_; }
  void setForNextAppLaunch(bool value) { forNextAppLaunch_ = value; }
  RurereSampleDecision parentSampled() const;
  void setParentSampled(RurereSampleDecision decision);
  std::optional<double> sampleRate() const;
  void setSampleRate(std::optional<double> rate);
  // The thread that made the context (its id only).
  const std::shared_ptr<const RurereThread>& threadInfo() const { return threadInfo_; }

 private:
  void commonInit();

  bool forNextAppLaunch_ = false;
  std::string name_;
  RurereTransactionNameSource nameSource_;
  mutable std::mutex mutex_;
  RurereSampleDecision parentSampled_;
  std::optional<double> sampleRate_;
  std::shared_ptr<const RurereThread> threadInfo_;
};

}  // namespace rurere
