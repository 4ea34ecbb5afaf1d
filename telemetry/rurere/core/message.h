// RurereMessage: the message of an event: its formatted text, the format and
// the parameters. Texts are cut to 8192 UTF-16 code units when stored. A
// plain record: fill it on one thread, then share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/serializable.h"

namespace rurere {

inline constexpr std::size_t kRurereMaxMessageLength = 8192;

// The longest prefix of a UTF-8 text that holds at most `units` UTF-16 code
// units; a character that would be split is left out whole.
std::string truncate_to_utf16_units(std::string_view text, std::size_t units);

class RurereMessage final : public RurereSerializable {
 public:
  explicit RurereMessage(std::optional<std::string> formatted);

  const std::optional<std::string>& formatted() const { return formatted_; }
  const std::optional<std::string>& message() const { return message_; }
  void setMessage(std::optional<std::string> message);
  std::optional<platform::Value::Array> params;

  // "formatted", "message", "params", each when present.
  platform::ValueDictionary serialize() const override;
  std::string description() const;

 private:
  std::optional<std::string> formatted_;
  std::optional<std::string> message_;
};

}  // namespace rurere
