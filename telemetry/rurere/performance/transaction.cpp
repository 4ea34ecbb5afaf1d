/*
 * Turns a finished tracer into an event and, when serialized, lays the tracer's values over the
 * event's own dictionary. Only the timestamps are taken at construction; name, tags, data and
 * measurements are read from the tracer during serialize().
 */
#include "telemetry/rurere/performance/transaction.h"

#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/performance/tracer.h"

namespace rurere {

RurereTransaction::RurereTransaction(std::shared_ptr<RurereTracer> trace,
                                     std::vector<std::shared_ptr<RurereSpan>> children)
    : trace(std::move(trace)), spans(std::move(children)) {
  // The parameter of the same name was moved from and is null by now, so this-> is needed to reach
  // the member.
  timestamp = this->trace->timestamp();
  startTimestamp = this->trace->startTimestamp();
  type = "transaction";
}

platform::ValueDictionary RurereTransaction::serialize() const {
  auto out = RurereEvent::serialize();

  platform::Value::Array serializedSpans;
  serializedSpans.reserve(spans.size());
  for (const auto& span : spans) serializedSpans.emplace_back(span->serialize());
  out.set("spans", std::move(serializedSpans));

  platform::ValueDictionary contexts;
  // Starts from the event's contexts so that only the "trace" entry is replaced.
  if (const auto* existing = out.find("contexts"); existing && existing->dictionaryValue()) {
    contexts = *existing->dictionaryValue();
  }
  auto traceContext = trace->serialize();
  // The metrics summary belongs at the top level of the event. It is copied out before the erase,
  // which ends the life of what summary points to.
  if (const auto* summary = traceContext.find("_metrics_summary")) {
    out.set("_metrics_summary", *summary);
    traceContext.erase("_metrics_summary");
  }
  contexts.set("trace", std::move(traceContext));
  out.set("contexts", std::move(contexts));

  platform::ValueDictionary tracerTags;
  for (const auto& [key, value] : trace->tags()) tracerTags.set(key, value);
  platform::ValueDictionary tags;
  if (const auto* existing = out.find("tags"); existing && existing->dictionaryValue()) {
    tags = *existing->dictionaryValue();
  }
  // Written after the event's tags, so the tracer's value wins where both have a key.
  for (const auto& [key, value] : sanitize_dictionary(tracerTags)) tags.set(key, value);
  out.set("tags", std::move(tags));

  platform::ValueDictionary extra;
  if (const auto* existing = out.find("extra"); existing && existing->dictionaryValue()) {
    extra = *existing->dictionaryValue();
  }
  // The same precedence as for tags: the tracer's data replaces an equal key of the event.
  for (const auto& [key, value] : sanitize_dictionary(trace->data())) extra.set(key, value);
  out.set("extra", std::move(extra));

  const auto measurements = trace->measurements();
  if (!measurements.empty()) {
    platform::ValueDictionary serialized;
    for (const auto& [name, value] : measurements) serialized.set(name, value.serialize());
    out.set("measurements", std::move(serialized));
  }

  out.set("transaction", trace->transactionContext().name());
  out.set("transaction_info",
          platform::ValueDictionary{{"source", std::string(string_for_name_source(
                                                   trace->transactionContext().nameSource()))}});
  return out;
}

}  // namespace rurere
