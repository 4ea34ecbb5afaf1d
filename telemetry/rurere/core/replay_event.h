// RurereReplayEvent: the event that goes with one segment of a session
// replay recording. Not synchronised, like every event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere/core/event.h"

namespace rurere {

enum class RurereReplayType : std::int64_t {
  buffer = 0,
  session = 1,
};

// "buffer" for 0, "session" otherwise.
std::string replay_type_name(RurereReplayType type);

class RurereReplayEvent final : public RurereEvent {
 public:
  // A new event of type "replay_video".
  RurereReplayEvent();

  // The event's dictionary with "replay_start_timestamp" (0 when absent),
  // "segment_id", "urls" (when present), "trace_ids", "replay_id" (the event
  // id), "replay_type" and an empty "error_ids".
  platform::ValueDictionary serialize() const override;

  std::optional<RurereDate> replayStartTimestamp;
  std::int64_t segmentId = 0;
  std::optional<std::vector<std::string>> urls;
  std::vector<RurereId> traceIds;
  RurereReplayType replayType = RurereReplayType::buffer;
};

}  // namespace rurere
