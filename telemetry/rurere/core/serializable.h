// RurereSerializable: the interface of every event-model record. serialize()
// returns a new dictionary of JSON-compatible values in which an absent
// property is left out (never written as null).
#pragma once

#include "platform/foundation/value.h"

namespace rurere {

class RurereSerializable {
 public:
  virtual ~RurereSerializable() = default;
  virtual platform::ValueDictionary serialize() const = 0;
};

}  // namespace rurere
