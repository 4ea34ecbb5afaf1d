// RurereSpan: one timed operation of a trace. It is also the span interface
// that the tracer (the root span) and the no-op span implement, so
// instrumentations and the scope hold every span as a RurereSpan.
//
// Spans live in shared_ptrs (make them with make_shared). Any thread may set
// data, tags and status and finish a span: data and tags have their own
// locks, every other field one state lock. A span refers to its tracer
// weakly; the tracer owns its children.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/performance/measurement.h"
#include "telemetry/rurere/performance/span_context.h"
#include "telemetry/rurere/performance/span_status.h"
#include "telemetry/rurere/performance/trace_header.h"

namespace rurere {

class LocalMetricsAggregator;
class RurereTracer;

class RurereSpan : public std::enable_shared_from_this<RurereSpan> {
 public:
  // A span without tracer: children are the no-op span and measurements are
  // dropped.
  explicit RurereSpan(const RurereSpanContext& context);
  RurereSpan(const std::weak_ptr<RurereTracer>& tracer, const RurereSpanContext& context);
  virtual ~RurereSpan() = default;
  RurereSpan(const RurereSpan&) = delete;
  RurereSpan& operator=(const RurereSpan&) = delete;

  std::shared_ptr<RurereSpan> startChildWithOperation(const std::string& operation) {
    return startChildWithOperation(operation, std::nullopt);
  }
  virtual std::shared_ptr<RurereSpan> startChildWithOperation(
      const std::string& operation, const std::optional<std::string>& description);

  // A null value (or std::nullopt) removes the key.
  virtual void setDataValue(const std::string& key, const std::optional<platform::Value>& value);
  void setExtraValue(const std::string& key, const std::optional<platform::Value>& value) {
    setDataValue(key, value);
  }
  virtual void removeDataForKey(const std::string& key);
  virtual void setTagValue(const std::string& key, const std::optional<std::string>& value);
  virtual void removeTagForKey(const std::string& key);
  // Forwarded to the tracer; dropped without one.
  virtual void setMeasurement(const std::string& name, double value,
                              std::shared_ptr<const RurereMeasurementUnit> unit = nullptr);

  // finishWithStatus(ok).
  virtual void finish();
  // Sets the status, marks the span finished, sets the end timestamp unless
  // one is set already, and tells the tracer. Repeating it overwrites the
  // status and keeps the first end timestamp.
  virtual void finishWithStatus(RurereSpanStatus status);
  virtual RurereTraceHeader toTraceHeader() const;

  // The owning tracer (for a tracer, itself); nullptr without one.
  virtual std::shared_ptr<RurereTracer> tracer() const;

  // Copies.
  virtual platform::ValueDictionary data() const;
  virtual std::map<std::string, std::string> tags() const;
  virtual bool isFinished() const;

  RurereId traceId() const;
  void setTraceId(RurereId traceId);
  RurereSpanId spanId() const;
  void setSpanId(RurereSpanId spanId);
  std::optional<RurereSpanId> parentSpanId() const;
  void setParentSpanId(std::optional<RurereSpanId> parentSpanId);
  RurereSampleDecision sampled() const;
  void setSampled(RurereSampleDecision sampled);
  std::string operation() const;
  void setOperation(std::string operation);
  std::optional<std::string> spanDescription() const;
  void setSpanDescription(std::optional<std::string> description);
  std::string origin() const;
  void setOrigin(std::string origin);
  RurereSpanStatus status() const;
  void setStatus(RurereSpanStatus status);
  // The end date; none until the span finishes.
  std::optional<RurereDate> timestamp() const;
  void setTimestamp(std::optional<RurereDate> timestamp);
  std::optional<RurereDate> startTimestamp() const;
  void setStartTimestamp(std::optional<RurereDate> startTimestamp);
  std::optional<std::vector<std::shared_ptr<RurereFrame>>> frames() const;
  void setFrames(std::optional<std::vector<std::shared_ptr<RurereFrame>>> frames);
  // The span's per-span metric sums, made on the first call; the span writes
  // their summary as "_metrics_summary" once it exists.
  std::shared_ptr<LocalMetricsAggregator> getLocalMetricsAggregator();

  // The monotonic clock reading at creation.
  std::uint64_t startSystemTime() const { return startSystemTime_; }

  // The span's JSON form (see the .cpp for the keys).
  virtual platform::ValueDictionary serialize() const;

 protected:
  // For the no-op span, which has no thread data.
  struct NoThreadData {};
  RurereSpan(NoThreadData, const RurereSpanContext& context);
  // Sets the tracer a subclass knows only after construction.
  void setTracerReference(std::weak_ptr<RurereTracer> tracer) { tracer_ = std::move(tracer); }
  void setStartSystemTime(std::uint64_t time) { startSystemTime_ = time; }

 private:
  mutable std::mutex dataMutex_;
  platform::ValueDictionary data_;
  mutable std::mutex tagsMutex_;
  std::map<std::string, std::string> tags_;

  mutable std::mutex stateMutex_;
  bool isFinished_ = false;
  RurereId traceId_;
  RurereSpanId spanId_;
  std::optional<RurereSpanId> parentSpanId_;
  RurereSampleDecision sampled_;
  std::string operation_;
  std::optional<std::string> spanDescription_;
  std::string origin_;
  RurereSpanStatus status_ = RurereSpanStatus::undefined;
  std::optional<RurereDate> timestamp_;
  std::optional<RurereDate> startTimestamp_;
  std::optional<std::vector<std::shared_ptr<RurereFrame>>> frames_;

  std::shared_ptr<LocalMetricsAggregator> localMetricsAggregator_;

  std::uint64_t startSystemTime_ = 0;
  std::weak_ptr<RurereTracer> tracer_;
};

// The stand-by span handed out where no real span can exist: every setter
// and finish does nothing, children are itself, and it serializes as an
// empty dictionary. One process-wide immutable instance.
class RurereNoOpSpan final : public RurereSpan {
 public:
  static const std::shared_ptr<RurereNoOpSpan>& shared();

  using RurereSpan::startChildWithOperation;
  std::shared_ptr<RurereSpan> startChildWithOperation(
      const std::string& operation, const std::optional<std::string>& description) override;
  void setDataValue(const std::string& key, const std::optional<platform::Value>& value) override;
  void removeDataForKey(const std::string& key) override;
  void setTagValue(const std::string& key, const std::optional<std::string>& value) override;
  void removeTagForKey(const std::string& key) override;
  void setMeasurement(const std::string& name, double value,
                      std::shared_ptr<const RurereMeasurementUnit> unit = nullptr) override;
  void finish() override;
  void finishWithStatus(RurereSpanStatus status) override;
  std::shared_ptr<RurereTracer> tracer() const override { return nullptr; }
  platform::ValueDictionary data() const override { return {}; }
  std::map<std::string, std::string> tags() const override { return {}; }
  bool isFinished() const override { return false; }
  platform::ValueDictionary serialize() const override { return {}; }

  // Public only for make_shared; use shared().
  struct Key {};
  explicit RurereNoOpSpan(Key);
};

}  // namespace rurere
