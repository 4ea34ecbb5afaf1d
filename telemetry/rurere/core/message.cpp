/*
 * Holds an event message whose texts are shortened on the way in, so serializing needs no length
 * check. The constructor and the setter share one truncation function, which counts UTF-16 units
 * while walking UTF-8 bytes.
 */
#include "telemetry/rurere/core/message.h"

#include <cstdio>

namespace rurere {

std::string truncate_to_utf16_units(std::string_view text, std::size_t units) {
  std::size_t pos = 0;
  std::size_t used = 0;
  while (pos < text.size()) {
    // The lead byte alone gives the character's length; a stray continuation byte counts as one
    // byte and one unit.
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    std::size_t cost = 1;
    if (lead >= 0xF0) {
      length = 4;
      cost = 2;  // a surrogate pair
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // With a limit of 2, "a" followed by a four-byte character would need 3 units, so only "a" is
    // kept.
    if (used + cost > units) break;
    used += cost;
    // Keeps the position inside a text that ends in the middle of a character.
    pos = std::min(text.size(), pos + length);
  }
  return std::string(text.substr(0, pos));
}

RurereMessage::RurereMessage(std::optional<std::string> formatted) {
  if (formatted) formatted_ = truncate_to_utf16_units(*formatted, kRurereMaxMessageLength);
}

void RurereMessage::setMessage(std::optional<std::string> message) {
  message_.reset();
  if (message) message_ = truncate_to_utf16_units(*message, kRurereMaxMessageLength);
}

platform::ValueDictionary RurereMessage::serialize() const {
  platform::ValueDictionary out;
  if (formatted_) out.set("formatted", *formatted_);
  if (message_) out.set("message", *message_);
  if (params) out.set("params", platform::Value(*params));
  return out;
}

std::string RurereMessage::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<RurereMessage: " + std::string(address) + ", " +
         platform::Value(serialize()).description() + ">";
}

}  // namespace rurere
