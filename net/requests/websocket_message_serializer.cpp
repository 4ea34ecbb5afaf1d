/*
 * Renders a decoder failure as its case name with the payload in brackets, for example
 * "unknownMessage(description: unknown message)".
 */
#include "net/requests/websocket_message_serializer.h"

namespace pneumatic {

std::string DecodableWebSocketMessageDecoderError::description() const {
  switch (kind_) {
    case Kind::decoding:
      return "decoding(" + (error_ ? error_->description() : std::string()) + ")";
    case Kind::unknownMessage:
      return "unknownMessage(description: " + messageDescription_ + ")";
  }
  return "unknown";
}

}  // namespace pneumatic
