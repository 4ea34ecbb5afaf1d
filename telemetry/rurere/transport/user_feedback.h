// RurereUserFeedback: what a user wrote about one event, sent as a
// "user_report" envelope item. A plain value.
#pragma once

#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereUserFeedback final : public RurereSerializable {
 public:
  explicit RurereUserFeedback(RurereId eventId) : eventId(eventId) {}

  // {"event_id", "email", "name", "comments"}.
  platform::ValueDictionary serialize() const override {
    return platform::ValueDictionary{{"event_id", eventId.rurereIdString()},
                                     {"email", email},
                                     {"name", name},
                                     {"comments", comments}};
  }

  RurereId eventId;
  std::string name;
  std::string email;
  std::string comments;
};

}  // namespace rurere
