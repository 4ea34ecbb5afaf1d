// RurereReplayRecording: one segment of a session-replay recording as the
// envelope needs it: a header dictionary and the recording's JSON value
// (written as two JSON lines). Implemented by the replay recorder.
#pragma once

#include "platform/foundation/value.h"

namespace rurere {

class RurereReplayRecording {
 public:
  virtual ~RurereReplayRecording() = default;
  virtual platform::ValueDictionary headerForReplayRecording() const = 0;
  // A JSON array or dictionary.
  virtual platform::Value serialize() const = 0;
};

}  // namespace rurere
