// Message serializers of WebSocket requests: what turns one incoming message
// into a caller's value, and the decoder that does so through the
// structured-encoding interface.
//
// A serializer is any type S with the member types S::Output and S::Failure
// and `Output decode(const Message&) const`, which throws on failure. Failure
// is platform::Error (any error) or a typed error; what decode throws reaches
// the caller as a serializerFailed event. Serializers are shared between
// threads: decode must not change the serializer.
#pragma once

#include <concepts>
#include <functional>
#include <optional>
#include <string>

#include "net/requests/websocket_events.h"
#include "platform/coding/json_decoder.h"
#include "platform/foundation/error.h"

namespace pneumatic {

template <class S>
concept WebSocketMessageSerializer = requires(const S& serializer, const websocket::Message& m) {
  typename S::Output;
  typename S::Failure;
  { serializer.decode(m) } -> std::convertible_to<typename S::Output>;
};

// The raw message, unchanged; never fails.
struct PassthroughWebSocketMessageSerializer {
  using Output = websocket::Message;
  using Failure = websocket::Never;
  Output decode(const websocket::Message& message) const { return message; }
};

// Why a DecodableWebSocketMessageDecoder failed: the decoder's error, or a
// message of a kind it cannot read.
class DecodableWebSocketMessageDecoderError final
    : public platform::TypedError<DecodableWebSocketMessageDecoderError> {
 public:
  enum class Kind { decoding, unknownMessage };

  static DecodableWebSocketMessageDecoderError decoding(platform::Error error) {
    return DecodableWebSocketMessageDecoderError(Kind::decoding, std::move(error), {});
  }
  static DecodableWebSocketMessageDecoderError unknownMessage(std::string description) {
    return DecodableWebSocketMessageDecoderError(Kind::unknownMessage, std::nullopt,
                                                 std::move(description));
  }

  Kind kind() const { return kind_; }
  // The decoder's error (decoding only).
  const std::optional<platform::Error>& error() const { return error_; }
  // The message's description (unknownMessage only).
  const std::string& messageDescription() const { return messageDescription_; }

  // The case and its payload, with no text of its own.
  std::string description() const override;
  std::optional<platform::Error> underlyingError() const override { return error_; }

 private:
  DecodableWebSocketMessageDecoderError(Kind kind, std::optional<platform::Error> error,
                                        std::string messageDescription)
      : kind_(kind), error_(std::move(error)), messageDescription_(std::move(messageDescription)) {}

  Kind kind_;
  std::optional<platform::Error> error_;
  std::string messageDescription_;
};

// Decodes a value of type T from a binary message's bytes or a text message's
// UTF-8 bytes with a data decoder: any object with
// `template <class U> U decode(const Bytes&) const` (JSONDecoder by default).
template <class T>
class DecodableWebSocketMessageDecoder final {
 public:
  using Output = T;
  using Failure = DecodableWebSocketMessageDecoderError;
  using Error = DecodableWebSocketMessageDecoderError;

  template <class Decoder = platform::coding::JSONDecoder>
  explicit DecodableWebSocketMessageDecoder(Decoder decoder = {})
      : decode_([decoder = std::move(decoder)](const Bytes& data) {
          return decoder.template decode<T>(data);
        }) {}

  T decode(const websocket::Message& message) const {
    using Kind = websocket::Message::Kind;
    const Bytes* bytes = nullptr;
    Bytes text;
    switch (message.kind) {
      case Kind::data:
        bytes = &message.data;
        break;
      case Kind::string:
        text.assign(message.string.begin(), message.string.end());
        bytes = &text;
        break;
    }
    if (!bytes) throw Error::unknownMessage(websocket::describe(message));
    try {
      return decode_(*bytes);
    } catch (...) {
      throw Error::decoding(platform::Error::fromCurrentException());
    }
  }

 private:
  std::function<T(const Bytes&)> decode_;
};

}  // namespace pneumatic
