// The request values the session's factories build from their arguments:
// each makes the URL request of one attempt (and may fail).
//
// Immutable once made; the session builds one per request and calls it on
// its request queue for every attempt.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/core/http_headers.h"
#include "net/core/http_method.h"
#include "net/core/parameter_encoder.h"
#include "net/core/parameter_encoding.h"
#include "net/core/uploadable.h"
#include "net/core/url_convertible.h"
#include "platform/coding/encoder.h"

namespace pneumatic {

// Changes a URL request in place before its parameters are encoded; may throw.
using RequestModifier = std::function<void(platform::URLRequest&)>;

// Any encodable value, kept alive for as long as the request value holds it.
class AnyEncodable final {
 public:
  template <class T>
  explicit AnyEncodable(T value) : holder_(std::make_shared<const Holder<T>>(std::move(value))) {}

  const platform::coding::EncodableRef& ref() const { return holder_->ref(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual const platform::coding::EncodableRef& ref() const = 0;
  };
  template <class T>
  struct Holder final : Base {
    explicit Holder(T v) : value(std::move(v)), encodable(value) {}
    const platform::coding::EncodableRef& ref() const override { return encodable; }
    const T value;
    const platform::coding::EncodableRef encodable;
  };
  std::shared_ptr<const Base> holder_;
};

// URL, method and headers, the modifier, then the parameter dictionary
// through the encoding (also when there are no parameters).
struct RequestConvertible {
  URLConvertible url;
  HTTPMethod method;
  std::optional<Parameters> parameters;
  std::shared_ptr<const ParameterEncoding> encoding;
  std::optional<HTTPHeaders> headers;
  RequestModifier requestModifier;

  platform::URLRequest asURLRequest() const;
};

// URL, method and headers, the modifier, then the encodable parameters
// through the encoder when there are any.
struct RequestEncodableConvertible {
  URLConvertible url;
  HTTPMethod method;
  std::optional<AnyEncodable> parameters;
  std::shared_ptr<const ParameterEncoder> encoder;
  std::optional<HTTPHeaders> headers;
  RequestModifier requestModifier;

  platform::URLRequest asURLRequest() const;
};

// URL, method and headers, then the modifier; nothing is encoded.
struct ParameterlessRequestConvertible {
  URLConvertible url;
  HTTPMethod method;
  std::optional<HTTPHeaders> headers;
  RequestModifier requestModifier;

  platform::URLRequest asURLRequest() const;
};

// An upload: its URL request and its body source, both passed through.
class Upload final : public UploadConvertible {
 public:
  Upload(URLRequestConvertible request, std::shared_ptr<const UploadableConvertible> uploadable)
      : request_(std::move(request)), uploadable_(std::move(uploadable)) {}

  platform::URLRequest asURLRequest() const override { return request_.asURLRequest(); }
  Uploadable createUploadable() const override { return uploadable_->createUploadable(); }

 private:
  URLRequestConvertible request_;
  std::shared_ptr<const UploadableConvertible> uploadable_;
};

}  // namespace pneumatic
