/*
 * Makes a fresh URL request on each call from the stored arguments. The modifier runs before any
 * encoding, so the encoding or encoder works on the request as the modifier left it.
 */
#include "net/core/request_convertibles.h"

#include "net/core/request_extensions.h"

namespace pneumatic {

platform::URLRequest RequestConvertible::asURLRequest() const {
  auto request = makeURLRequest(url, method, headers);
  if (requestModifier) requestModifier(request);
  const std::shared_ptr<const ParameterEncoding> used =
      encoding ? encoding : std::make_shared<const URLEncoding>();
  return used->encode(request, parameters);
}

platform::URLRequest RequestEncodableConvertible::asURLRequest() const {
  auto request = makeURLRequest(url, method, headers);
  if (requestModifier) requestModifier(request);
  // Returns before an encoder is chosen, so a request without parameters stays exactly as the
  // modifier left it.
  if (!parameters) return request;
  const std::shared_ptr<const ParameterEncoder> used =
      encoder ? encoder : URLEncodedFormParameterEncoder::defaultEncoder();
  return used->encode(&parameters->ref(), request);
}

platform::URLRequest ParameterlessRequestConvertible::asURLRequest() const {
  auto request = makeURLRequest(url, method, headers);
  if (requestModifier) requestModifier(request);
  return request;
}

}  // namespace pneumatic
