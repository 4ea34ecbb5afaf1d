// Stream serializers: each turns one body chunk of a stream request into a
// value, or throws.
//
// DataStreamSerializer<T> is the interface a stream handler of the
// serialized family is given (any type with a SerializedObject and a const
// serialize(const Bytes&) works as well). The serializers here are immutable
// once made and may be shared between requests and threads.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "net/core/pn_error.h"
#include "net/features/response_serializer.h"
#include "platform/coding/json_decoder.h"

namespace pneumatic {

template <class T>
class DataStreamSerializer {
 public:
  using SerializedObject = T;
  virtual ~DataStreamSerializer() = default;
  virtual T serialize(const Bytes& chunk) const = 0;
};

// The chunk unchanged.
class PassthroughStreamSerializer final : public DataStreamSerializer<Bytes> {
 public:
  Bytes serialize(const Bytes& chunk) const override { return chunk; }
};

// The chunk as UTF-8 text; invalid sequences become U+FFFD, so it never
// throws.
class StringStreamSerializer final : public DataStreamSerializer<std::string> {
 public:
  std::string serialize(const Bytes& chunk) const override;
};

// Preprocesses the chunk (an error there passes through unchanged), then
// decodes a T from it with the decoder: any object with
// `template <class T> T decode(const Bytes&) const`, JSONDecoder by default.
// A decoding error becomes responseSerializationFailed(decodingFailed).
template <class T>
class DecodableStreamSerializer final : public DataStreamSerializer<T> {
 public:
  template <class Decoder = platform::coding::JSONDecoder>
  explicit DecodableStreamSerializer(Decoder decoder = {},
                                     std::shared_ptr<const DataPreprocessor> dataPreprocessor =
                                         ResponseSerializer::defaultDataPreprocessor())
      : decode_([decoder = std::move(decoder)](const Bytes& data) {
          return decoder.template decode<T>(data);
        }),
        dataPreprocessor_(std::move(dataPreprocessor)) {}

  const std::shared_ptr<const DataPreprocessor>& dataPreprocessor() const {
    return dataPreprocessor_;
  }

  T serialize(const Bytes& chunk) const override {
    const Bytes processed = dataPreprocessor_->preprocess(chunk);
    try {
      return decode_(processed);
    } catch (...) {
      auto reason = PNError::ResponseSerializationFailureReason{
          PNError::ResponseSerializationFailureReason::Kind::decodingFailed};
      reason.error = platform::Error::fromCurrentException();
      throw PNError::responseSerializationFailed(std::move(reason));
    }
  }

 private:
  std::function<T(const Bytes&)> decode_;
  std::shared_ptr<const DataPreprocessor> dataPreprocessor_;
};

}  // namespace pneumatic
