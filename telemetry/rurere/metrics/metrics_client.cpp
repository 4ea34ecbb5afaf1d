/*
 * Carries flushed buckets out in two steps, encoding and then enveloping; a null client at either
 * step drops the data without telling the caller.
 */
#include "telemetry/rurere/metrics/metrics_client.h"

#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

void RurereStatsdClient::captureStatsdEncodedData(const std::vector<std::uint8_t>& data) {
  // Buckets that encode to no text stop here, before an envelope is built.
  if (data.empty() || !client_) return;
  auto header = std::make_shared<const RurereEnvelopeItemHeader>(
      "statsd", data.size(), std::nullopt, "application/octet-stream");
  auto item = std::make_shared<const RurereEnvelopeItem>(std::move(header), data);
  client_->captureEnvelope(RurereEnvelope::initWithId(RurereId(), {std::move(item)}));
}

void RurereMetricsClient::capture(const MetricBuckets& flushableBuckets) {
  if (client_) client_->captureStatsdEncodedData(statsd_encode_buckets(flushableBuckets));
}

}  // namespace rurere
