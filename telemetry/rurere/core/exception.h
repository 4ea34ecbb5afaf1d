// RurereException: one exception of an event (its value, type, mechanism and
// stack trace). A plain record: fill it on one thread, then share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/rurere/core/mechanism.h"
#include "telemetry/rurere/core/stacktrace.h"

namespace rurere {

class RurereException final : public RurereSerializable {
 public:
  RurereException(std::optional<std::string> value, std::optional<std::string> type)
      : value(std::move(value)), type(std::move(type)) {}

  std::optional<std::string> value;
  std::optional<std::string> type;
  std::shared_ptr<RurereMechanism> mechanism;
  std::optional<std::string> module;
  std::optional<std::int64_t> threadId;
  std::shared_ptr<RurereStacktrace> stacktrace;

  // "value", "type", "mechanism", "module", "thread_id", "stacktrace", each
  // when present.
  platform::ValueDictionary serialize() const override;
};

}  // namespace rurere
