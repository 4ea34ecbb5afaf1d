// The way out for flushed metric buckets: RurereMetricsClient encodes them as
// statsd text, RurereStatsdClient wraps the text in an envelope with one
// "statsd" item and hands it to the SDK's client. Both are stateless apart
// from what they hold; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "telemetry/rurere/metrics/statsd.h"

namespace rurere {

class RurereEnvelope;

// The part of the SDK's client the statsd client needs; the client
// implements it. Callable from any thread.
class RurereEnvelopeCapturing {
 public:
  virtual ~RurereEnvelopeCapturing() = default;
  virtual void captureEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) = 0;
};

class RurereStatsdClient {
 public:
  explicit RurereStatsdClient(std::shared_ptr<RurereEnvelopeCapturing> client)
      : client_(std::move(client)) {}
  virtual ~RurereStatsdClient() = default;
  // An empty buffer sends nothing.
  virtual void captureStatsdEncodedData(const std::vector<std::uint8_t>& data);

 private:
  std::shared_ptr<RurereEnvelopeCapturing> client_;
};

class RurereMetricsClient {
 public:
  explicit RurereMetricsClient(std::shared_ptr<RurereStatsdClient> client)
      : client_(std::move(client)) {}
  virtual ~RurereMetricsClient() = default;
  virtual void capture(const MetricBuckets& flushableBuckets);

 private:
  std::shared_ptr<RurereStatsdClient> client_;
};

}  // namespace rurere
