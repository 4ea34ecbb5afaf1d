// Parameter encoders: typed parameters (any encodable value) into a URL
// request, as a JSON body or as URL-encoded form text in the query or body.
//
// An encoder never changes the request it is given; it returns a modified
// copy or throws PNError. Encoders hold only their settings and may be
// shared between threads.
#pragma once

#include <memory>
#include <optional>

#include "net/features/url_encoded_form_encoder.h"
#include "platform/coding/json_encoder.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

class ParameterEncoder {
 public:
  virtual ~ParameterEncoder() = default;

  // `parameters` null means absent: the request comes back unchanged.
  virtual platform::URLRequest encode(const platform::coding::EncodableRef* parameters,
                                      const platform::URLRequest& request) const = 0;

  template <class T>
  platform::URLRequest encode(const T& parameters, const platform::URLRequest& request) const {
    const platform::coding::EncodableRef ref(parameters);
    return encode(&ref, request);
  }
  template <class T>
  platform::URLRequest encode(const std::optional<T>& parameters,
                              const platform::URLRequest& request) const {
    if (!parameters)
      return encode(static_cast<const platform::coding::EncodableRef*>(nullptr), request);
    return encode(*parameters, request);
  }
};

// Writes the parameters as a JSON body (whatever the method) and sets
// Content-Type "application/json" unless one is present.
class JSONParameterEncoder final : public ParameterEncoder {
 public:
  explicit JSONParameterEncoder(platform::coding::JSONEncoder encoder = {})
      : encoder_(std::move(encoder)) {}

  // New instances on every call: default settings, pretty printed, sorted keys.
  static std::shared_ptr<JSONParameterEncoder> defaultEncoder();
  static std::shared_ptr<JSONParameterEncoder> prettyPrinted();
  static std::shared_ptr<JSONParameterEncoder> sortedKeys();

  const platform::coding::JSONEncoder& encoder() const { return encoder_; }

  using ParameterEncoder::encode;
  platform::URLRequest encode(const platform::coding::EncodableRef* parameters,
                              const platform::URLRequest& request) const override;

 private:
  platform::coding::JSONEncoder encoder_;
};

// Writes the parameters as form text: into the query for GET, HEAD and DELETE
// (methodDependent) or always (queryString), else into the body with
// Content-Type "application/x-www-form-urlencoded; charset=utf-8".
class URLEncodedFormParameterEncoder final : public ParameterEncoder {
 public:
  enum class Destination { methodDependent, queryString, httpBody };

  explicit URLEncodedFormParameterEncoder(URLEncodedFormEncoder encoder = {},
                                          Destination destination = Destination::methodDependent)
      : encoder_(std::move(encoder)), destination_(destination) {}

  static std::shared_ptr<URLEncodedFormParameterEncoder> defaultEncoder();

  const URLEncodedFormEncoder& encoder() const { return encoder_; }
  Destination destination() const { return destination_; }

  using ParameterEncoder::encode;
  platform::URLRequest encode(const platform::coding::EncodableRef* parameters,
                              const platform::URLRequest& request) const override;

 private:
  URLEncodedFormEncoder encoder_;
  Destination destination_;
};

// "GET", "HEAD" and "DELETE": the methods whose parameters go into the query.
bool encodesParametersInURL(std::string_view methodText);

}  // namespace pneumatic
