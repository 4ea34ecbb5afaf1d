// Typed errors of the structured-encoding interface.
//
// EncodingError: a value that cannot be encoded. DecodingError: what the input
// did not offer, with the coding path where it was found missing. Both are
// platform typed errors (they convert to platform::Error and back). Their
// descriptions name types, keys and paths, never the values themselves, so a
// secret in the input cannot end up in a log through them.
#pragma once

#include <optional>
#include <string>

#include "platform/coding/coding_key.h"
#include "platform/foundation/error.h"

namespace platform::coding {

struct ErrorContext {
  CodingPath codingPath;
  std::string debugDescription;
  std::optional<Error> underlyingError;
};

class EncodingError final : public TypedError<EncodingError> {
 public:
  enum class Kind { invalidValue };

  // `typeName` names the type of the value that could not be encoded.
  EncodingError(std::string typeName, ErrorContext context)
      : typeName_(std::move(typeName)), context_(std::move(context)) {}

  static EncodingError invalidValue(std::string typeName, CodingPath path, std::string why) {
    return EncodingError(std::move(typeName), ErrorContext{std::move(path), std::move(why), {}});
  }

  Kind kind() const { return Kind::invalidValue; }
  const std::string& typeName() const { return typeName_; }
  const ErrorContext& context() const { return context_; }

  std::string description() const override;
  std::optional<Error> underlyingError() const override { return context_.underlyingError; }

 private:
  std::string typeName_;
  ErrorContext context_;
};

class DecodingError final : public TypedError<DecodingError> {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  static DecodingError typeMismatch(std::string typeName, ErrorContext context) {
    return DecodingError(Kind::typeMismatch, std::move(typeName), {}, std::move(context));
  }
  static DecodingError valueNotFound(std::string typeName, ErrorContext context) {
    return DecodingError(Kind::valueNotFound, std::move(typeName), {}, std::move(context));
  }
  static DecodingError keyNotFound(CodingKey key, ErrorContext context) {
    return DecodingError(Kind::keyNotFound, {}, std::move(key), std::move(context));
  }
  static DecodingError dataCorrupted(ErrorContext context) {
    return DecodingError(Kind::dataCorrupted, {}, {}, std::move(context));
  }

  Kind kind() const { return kind_; }
  // The expected type (typeMismatch, valueNotFound); empty otherwise.
  const std::string& typeName() const { return typeName_; }
  // The missing key (keyNotFound).
  const std::optional<CodingKey>& key() const { return key_; }
  const ErrorContext& context() const { return context_; }

  std::string description() const override;
  std::optional<Error> underlyingError() const override { return context_.underlyingError; }

 private:
  DecodingError(Kind kind, std::string typeName, std::optional<CodingKey> key, ErrorContext context)
      : kind_(kind),
        typeName_(std::move(typeName)),
        key_(std::move(key)),
        context_(std::move(context)) {}

  Kind kind_;
  std::string typeName_;
  std::optional<CodingKey> key_;
  ErrorContext context_;
};

}  // namespace platform::coding
