// RurereSpanId: a span's identifier, 16 lower-case hexadecimal digits.
// An immutable value; copies may cross threads.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/rurere_id.h"

namespace rurere {

class RurereSpanId final {
 public:
  // From a freshly generated UUID.
  RurereSpanId();
  // The first 16 hexadecimal digits of the UUID.
  explicit RurereSpanId(const RurereId& uuid);
  // Text of exactly 16 characters, lower-cased; any other length gives the
  // empty id. No other check is made, as the tracer trusts its own ids.
  static RurereSpanId initWithValue(std::string_view value);
  // "0000000000000000".
  static const RurereSpanId& empty();

  const std::string& value() const { return value_; }
  const std::string& rurereSpanIdString() const { return value_; }
  const std::string& description() const { return value_; }

  friend bool operator==(const RurereSpanId& a, const RurereSpanId& b) = default;

 private:
  struct Raw {};
  RurereSpanId(Raw, std::string value) : value_(std::move(value)) {}
  std::string value_;
};

}  // namespace rurere

template <>
struct std::hash<rurere::RurereSpanId> {
  std::size_t operator()(const rurere::RurereSpanId& id) const noexcept {
    return std::hash<std::string>()(id.value());
  }
};
