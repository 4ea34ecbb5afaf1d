/*
 * Turns typed parameters into a request's JSON body, form body or query. Both encoders return the
 * request as it came when the parameters are null, and otherwise write into a copy. Failures while
 * encoding the parameters are wrapped in a PNError that carries the original error. The form
 * encoder checks URL and method first, then picks query or body from its destination setting and
 * encodesParametersInURL().
 */
#include "net/core/parameter_encoder.h"

#include "net/core/pn_error.h"
#include "net/core/request_extensions.h"

namespace pneumatic {
namespace {

using EncoderReason = PNError::ParameterEncoderFailureReason;

// Builds the error without throwing it, so the throw stays visible at the call site. The last
// field is empty because no underlying error exists.
PNError missing(EncoderReason::RequiredComponent component) {
  return PNError::parameterEncoderFailed(
      {EncoderReason::Kind::missingRequiredComponent, std::move(component), {}});
}

}  // namespace

// The match is exact, so "get" does not count and its parameters go into the body.
bool encodesParametersInURL(std::string_view methodText) {
  return methodText == "GET" || methodText == "HEAD" || methodText == "DELETE";
}

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::defaultEncoder() {
  return std::make_shared<JSONParameterEncoder>();
}

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::prettyPrinted() {
  platform::coding::JSONEncoder encoder;
  encoder.outputFormatting.prettyPrinted = true;
  return std::make_shared<JSONParameterEncoder>(std::move(encoder));
}

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::sortedKeys() {
  platform::coding::JSONEncoder encoder;
  encoder.outputFormatting.sortedKeys = true;
  return std::make_shared<JSONParameterEncoder>(std::move(encoder));
}

platform::URLRequest JSONParameterEncoder::encode(const platform::coding::EncodableRef* parameters,
                                                  const platform::URLRequest& request) const {
  if (!parameters) return request;
  std::string text;
  // Covers both building the tree and writing it out, so either failure reaches the caller as the
  // same kind of PNError.
  try {
    text = encoder_.dump(encoder_.encodeTree(*parameters));
  } catch (...) {
    throw PNError::parameterEncodingFailed(
        {PNError::ParameterEncodingFailureReason::Kind::jsonEncodingFailed,
         platform::Error::fromCurrentException()});
  }
  platform::URLRequest copy = request;
  copy.httpBody = Bytes(text.begin(), text.end());
  // A Content-Type the caller has already set stays, even though the body is replaced.
  setContentTypeIfMissing(copy, "application/json");
  return copy;
}

std::shared_ptr<URLEncodedFormParameterEncoder> URLEncodedFormParameterEncoder::defaultEncoder() {
  return std::make_shared<URLEncodedFormParameterEncoder>();
}

platform::URLRequest URLEncodedFormParameterEncoder::encode(
    const platform::coding::EncodableRef* parameters, const platform::URLRequest& request) const {
  // Comes before the checks below, so a request without URL or method passes through when there is
  // nothing to encode.
  if (!parameters) return request;
  if (!request.url) throw missing(EncoderReason::RequiredComponent::url());
  // Required for the body and query destinations too, not just where the method decides.
  if (request.httpMethod.empty()) {
    throw missing(EncoderReason::RequiredComponent::httpMethod("nil"));
  }
  // Called once on either path. The wrapping sits here so that query and body report an encoder
  // failure alike.
  const auto formText = [&] {
    try {
      return encoder_.encodeText(*parameters);
    } catch (...) {
      throw PNError::parameterEncoderFailed({EncoderReason::Kind::encoderFailed,
                                             EncoderReason::RequiredComponent::url(),
                                             platform::Error::fromCurrentException()});
    }
  };

  const bool query =
      destination_ == Destination::queryString ||
      (destination_ == Destination::methodDependent && encodesParametersInURL(request.httpMethod));
  platform::URLRequest copy = request;
  if (query) {
    URLComponents components(*request.url);
    const std::string encoded = formText();
    const auto existing = components.percentEncodedQuery();
    // An existing query is kept in front: "a=1" and "b=2" give "a=1&b=2".
    const std::string newQuery = existing ? *existing + "&" + encoded : encoded;
    // Empty text removes the query instead of setting an empty one.
    components.setPercentEncodedQuery(newQuery.empty() ? std::nullopt
                                                       : std::optional<std::string>(newQuery));
    auto url = components.url();
    // The components may fail to form a URL again; that is reported like a request that had none.
    if (!url) throw missing(EncoderReason::RequiredComponent::url());
    copy.url = std::move(*url);
    return copy;
  }
  setContentTypeIfMissing(copy, "application/x-www-form-urlencoded; charset=utf-8");
  const std::string encoded = formText();
  copy.httpBody = Bytes(encoded.begin(), encoded.end());
  return copy;
}

}  // namespace pneumatic
