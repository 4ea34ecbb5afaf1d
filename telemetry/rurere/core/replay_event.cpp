/*
 * Extends the base event's dictionary with the keys of one replay segment; the constructor's type
 * value marks the event as a replay.
 */
#include "telemetry/rurere/core/replay_event.h"

namespace rurere {

std::string replay_type_name(RurereReplayType type) {
  return type == RurereReplayType::buffer ? "buffer" : "session";
}

RurereReplayEvent::RurereReplayEvent() {
  type = "replay_video";
}

platform::ValueDictionary RurereReplayEvent::serialize() const {
  auto out = RurereEvent::serialize();
  // An engaged but empty list still writes "urls" as an empty array; only an unset optional leaves
  // the key out.
  if (urls) out.set("urls", platform::Value(platform::Value::Array(urls->begin(), urls->end())));
  out.set("replay_start_timestamp",
          replayStartTimestamp ? seconds_since_1970(*replayStartTimestamp) : 0.0);
  platform::Value::Array ids;
  ids.reserve(traceIds.size());
  for (const auto& id : traceIds) ids.emplace_back(id.rurereIdString());
  out.set("trace_ids", platform::Value(std::move(ids)));
  // The replay has no id of its own here: the inherited event id is written.
  out.set("replay_id", eventId.rurereIdString());
  out.set("segment_id", segmentId);
  out.set("replay_type", replay_type_name(replayType));
  out.set("error_ids", platform::Value::array());
  return out;
}

}  // namespace rurere
