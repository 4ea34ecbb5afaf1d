/*
 * Builds PNError values and turns them back into text and payloads. A factory sets the kind, fills
 * a heap-held Parts block through newParts() and returns; after that, copies share the block and
 * the accessors only read it. The readers switch on kind_ and dereference the matching payload
 * without a null test, so they depend on each factory storing the payload that belongs to its
 * kind. errorDescription() heads the text path: it writes the sentence itself or hands over to a
 * nested reason's description(), and both use the small helpers below for errors, URLs and lists.
 */
#include "net/core/pn_error.h"

#include <cstdio>
#include <cstdlib>

#include "net/core/utf8_text.h"
#include "platform/urlsession/url_error.h"

namespace pneumatic {
namespace {

using platform::Error;

std::string loc(const Error& error) {
  return error.localizedDescription();
}
// An absent error becomes empty text, so the sentence simply ends after its lead-in. Callers that
// want a visible placeholder test the optional themselves, as trustEvaluationFailed and
// sessionInvalidated do.
std::string loc(const std::optional<Error>& error) {
  return error ? loc(*error) : std::string();
}
// Differs from loc() twice: it takes description() instead of localizedDescription(), and an
// absent error prints as "nil". The multipart and parameter encoder reasons use this form, so
// swapping the helpers changes their fixed texts.
std::string text(const std::optional<Error>& error) {
  return error ? error->description() : std::string("nil");
}
// URLs in the failure texts go through here so that maskedURLText() hides a password before the
// text can reach a log. No URL gives empty text.
std::string urlText(const std::optional<platform::URL>& u) {
  return u ? maskedURLText(*u) : std::string();
}

// Joins with a bare comma and no space: {"text/plain", "image/png"} gives "text/plain,image/png".
// An empty vector gives an empty string, and items are not quoted or escaped.
std::string list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

PNError asSerializationError(const platform::Error& error) {
  // The lambda runs only when the error is not already a PNError. An error that passes through
  // several layers is therefore wrapped at most once, and a PNError keeps its original kind.
  return asPNErrorOr(error, [&] {
    // Only the kind is given here; the remaining members take their defaults, so `at` stays empty
    // and `encoding` stays utf8. Neither is read for customSerializationFailed.
    auto reason = PNError::ResponseSerializationFailureReason{
        PNError::ResponseSerializationFailureReason::Kind::customSerializationFailed};
    reason.error = error;
    return PNError::responseSerializationFailed(std::move(reason));
  });
}

std::string maskedURLText(const platform::URL& u) {
  // The early return also keeps the text correct: setting a password on a URL that has none would
  // add user information that was never there.
  if (!u.password()) return u.absoluteString();
  boost::urls::url copy = u.boostURL();
  copy.set_encoded_password("***");
  return std::string(copy.buffer());
}

std::string PNError::MultipartEncodingFailureReason::description() const {
  // There is no default label, which lets compilers warn when a new Kind has no text. The return
  // after the switch only serves values without a case, and gives empty text for them. The other
  // description() switches follow the same pattern.
  switch (kind) {
    case Kind::bodyPartURLInvalid:
      return "The URL provided is not a file URL: " + urlText(urlValue);
    case Kind::bodyPartFilenameInvalid:
      return "The URL provided does not have a valid filename: " + urlText(urlValue);
    case Kind::bodyPartFileNotReachable:
      return "The URL provided is not reachable: " + urlText(urlValue);
    case Kind::bodyPartFileNotReachableWithError:
      return "The system returned an error while checking the provided URL for "
             "reachability.\nURL: " +
             urlText(urlValue) + "\nError: " + text(error);
    case Kind::bodyPartFileIsDirectory:
      return "The URL provided is a directory: " + urlText(urlValue);
    case Kind::bodyPartFileSizeNotAvailable:
      return "Could not fetch the file size from the provided URL: " + urlText(urlValue);
    case Kind::bodyPartFileSizeQueryFailedWithError:
      return "The system returned an error while attempting to fetch the file size from the "
             "provided URL.\nURL: " +
             urlText(urlValue) + "\nError: " + text(error);
    case Kind::bodyPartInputStreamCreationFailed:
      return "Failed to create an InputStream for the provided URL: " + urlText(urlValue);
    case Kind::outputStreamCreationFailed:
      return "Failed to create an OutputStream for URL: " + urlText(urlValue);
    case Kind::outputStreamFileAlreadyExists:
      return "A file already exists at the provided URL: " + urlText(urlValue);
    case Kind::outputStreamURLInvalid:
      return "The provided OutputStream URL is invalid: " + urlText(urlValue);
    case Kind::outputStreamWriteFailed:
      return "OutputStream write failed with error: " + text(error);
    case Kind::inputStreamReadFailed:
      return "InputStream read failed with error: " + text(error);
  }
  return {};
}

std::string PNError::ParameterEncodingFailureReason::description() const {
  switch (kind) {
    case Kind::jsonEncodingFailed:
      return "JSON could not be encoded because of error:\n" + loc(error);
    case Kind::customEncodingFailed:
      return "Custom parameter encoder failed with error: " + loc(error);
    case Kind::missingURL:
      return "URL request to encode was missing a URL";
  }
  return {};
}

std::string PNError::ParameterEncoderFailureReason::RequiredComponent::text() const {
  // The value is inserted between the quotes as it is, without escaping. rawValue has meaning only
  // for httpMethod; url() leaves it empty and it is not read here.
  if (kind == Kind::url) return "url";
  return "httpMethod(rawValue: \"" + rawValue + "\")";
}

std::string PNError::ParameterEncoderFailureReason::description() const {
  switch (kind) {
    case Kind::missingRequiredComponent:
      return "Encoding failed due to a missing request component: " + component.text();
    case Kind::encoderFailed:
      return "The underlying encoder failed with the error: " + pneumatic::text(error);
  }
  return {};
}

std::string PNError::ResponseValidationFailureReason::description() const {
  switch (kind) {
    case Kind::dataFileReadFailed:
      return "Response could not be validated, data file could not be read: " + urlText(at) + ".";
    case Kind::missingContentType:
      // The list sits inside parentheses here but ends the sentence in the next case. For {"a/b",
      // "c/d"} the middle part reads "(a/b,c/d)".
      return "Response Content-Type was missing and acceptable content types (" +
             list(acceptableContentTypes) + ") do not match \"*/*\".";
    case Kind::unacceptableContentType:
      return "Response Content-Type \"" + responseContentType +
             "\" does not match any acceptable types: " + list(acceptableContentTypes) + ".";
    case Kind::unacceptableStatusCode:
      return "Response status code was unacceptable: " + std::to_string(code) + ".";
    case Kind::customValidationFailed:
      return "Custom response validation failed with error: " + loc(error);
    case Kind::dataFileNil:
      return "Response could not be validated, data file was nil.";
  }
  return {};
}

std::string PNError::ResponseSerializationFailureReason::description() const {
  switch (kind) {
    case Kind::inputFileReadFailed:
      return "Response could not be serialized, input file could not be read: " + urlText(at) + ".";
    case Kind::stringSerializationFailed:
      // The qualification is required: inside this member function, plain `description` would find
      // the member, which takes no arguments, and hide the namespace function for encodings.
      return "String could not be serialized with encoding: " + pneumatic::description(encoding) +
             ".";
    case Kind::jsonSerializationFailed:
      return "JSON could not be serialized because of error:\n" + loc(error);
    case Kind::decodingFailed:
      return "Response could not be decoded because of error:\n" + loc(error);
    case Kind::customSerializationFailed:
      return "Custom response serializer failed with error:\n" + loc(error);
    case Kind::invalidEmptyResponse:
      return "Empty response could not be serialized to type: " + type +
             ". Use Empty as the expected type for such responses.";
    case Kind::inputDataNilOrZeroLength:
      return "Response could not be serialized, input data was nil or zero length.";
    case Kind::inputFileNil:
      return "Response could not be serialized, input file was nil.";
  }
  return {};
}

std::string PNError::ServerTrustFailureReason::description() const {
  // Two hosts exist in this struct. The default, host validation and revocation cases print the
  // one inside `output`, while the missing evaluator and pinning cases print the reason's own
  // `host`. Whoever fills the reason must set the one its kind reads, or the sentence shows a
  // blank host.
  const std::string outputHost = output ? output->host : std::string();
  switch (kind) {
    case Kind::noRequiredEvaluator:
      return "A ServerTrustEvaluating value is required for host " + host + " but none was found.";
    case Kind::policyApplicationFailed:
      return "Attempting to set a SecPolicy failed.";
    case Kind::settingAnchorCertificatesFailed:
      return "Attempting to set the provided certificates as anchor certificates failed.";
    case Kind::trustEvaluationFailed:
      return "SecTrust evaluation failed with error: " +
             (error ? loc(*error) : std::string("None"));
    case Kind::defaultEvaluationFailed:
      return "Default evaluation failed for host " + outputHost + ".";
    case Kind::hostValidationFailed:
      return "Host validation failed for host " + outputHost + ".";
    case Kind::revocationCheckFailed:
      return "Revocation check failed for host " + outputHost + ".";
    case Kind::certificatePinningFailed:
      return "Certificate pinning failed for host " + host + ".";
    case Kind::publicKeyPinningFailed:
      return "Public key pinning failed for host " + host + ".";
    case Kind::customEvaluationFailed:
      return "Custom trust evaluation failed with error: " + loc(error);
    case Kind::noCertificatesFound:
      return "No certificates were found or provided for evaluation.";
    case Kind::noPublicKeysFound:
      return "No public keys were found or provided for evaluation.";
    case Kind::revocationPolicyCreationFailed:
      return "Attempting to create a revocation policy failed.";
  }
  return {};
}

std::string PNError::URLRequestValidationFailureReason::description() const {
  // The body is passed on whole, with no length limit here, so a large body makes an equally large
  // error text. The bytes may be anything, hence the decoding step before they join the string.
  return "Invalid URLRequest: Requests with GET method cannot have body data:\n" +
         decodeUTF8Replacing(body);
}

std::string PNError::UnexpectedInputStreamLength::description() const {
  return "UnexpectedInputStreamLength(bytesExpected: " + std::to_string(bytesExpected) +
         ", bytesRead: " + std::to_string(bytesRead) + ")";
}

const PNError::Parts& PNError::noParts() {
  // Shared by errors that have no parts, such as explicitlyCancelled(). The object is deliberately
  // never deleted, so an error read during static destruction still gets a valid reference.
  // Initialization of a local static is thread-safe.
  static const Parts* const none = new Parts();
  return *none;
}

PNError::Parts& PNError::newParts() {
  // Allocates on the first call and returns the same block afterwards, which lets a factory call
  // it once per field. Calling it on an error that has already been copied would change all the
  // copies, since they point to one block.
  if (!parts_) parts_ = std::make_shared<Parts>();
  return *parts_;
}

// Copying duplicates the kind and the shared pointer, not the payload. Because the copy operations
// are declared and no move operations are, std::move on a PNError also copies. The source thus
// keeps its parts; with a real move it would keep its kind but lose them, and the readers'
// unchecked dereferences would fail.
PNError::PNError(const PNError&) = default;
PNError& PNError::operator=(const PNError&) = default;
PNError::~PNError() = default;

// The pattern of the factories with a payload: make the error with its kind, fill the parts,
// return. All writes happen while `e` is the sole owner of the block.
PNError PNError::createUploadableFailed(Error error) {
  PNError e(Kind::createUploadableFailed);
  e.newParts().error = std::move(error);
  return e;
}
PNError PNError::createURLRequestFailed(Error error) {
  PNError e(Kind::createURLRequestFailed);
  e.newParts().error = std::move(error);
  return e;
}
PNError PNError::downloadedFileMoveFailed(Error error, platform::URL source,
                                          platform::URL destination) {
  PNError e(Kind::downloadedFileMoveFailed);
  e.newParts().error = std::move(error);
  // Each newParts() call after the first returns the existing block, so the three payloads end up
  // together.
  e.newParts().source = std::move(source);
  e.newParts().destination = std::move(destination);
  return e;
}
PNError PNError::invalidURL(URLConvertible url) {
  PNError e(Kind::invalidURL);
  e.newParts().urlConvertible = std::move(url);
  return e;
}
PNError PNError::multipartEncodingFailed(MultipartEncodingFailureReason reason) {
  PNError e(Kind::multipartEncodingFailed);
  // The assignment selects the variant alternative by the argument's type. The typed accessors
  // such as multipartEncodingReason() rely on that and return nullptr for any other alternative.
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::parameterEncodingFailed(ParameterEncodingFailureReason reason) {
  PNError e(Kind::parameterEncodingFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::parameterEncoderFailed(ParameterEncoderFailureReason reason) {
  PNError e(Kind::parameterEncoderFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::requestAdaptationFailed(Error error) {
  PNError e(Kind::requestAdaptationFailed);
  e.newParts().error = std::move(error);
  return e;
}
PNError PNError::requestRetryFailed(Error retryError, Error originalError) {
  PNError e(Kind::requestRetryFailed);
  // The retry error takes the main slot, so underlyingError() reports it; the error that prompted
  // the retry is reachable only through originalError() and the description.
  e.newParts().error = std::move(retryError);
  e.newParts().originalError = std::move(originalError);
  return e;
}
PNError PNError::responseValidationFailed(ResponseValidationFailureReason reason) {
  PNError e(Kind::responseValidationFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::responseSerializationFailed(ResponseSerializationFailureReason reason) {
  PNError e(Kind::responseSerializationFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::serverTrustEvaluationFailed(ServerTrustFailureReason reason) {
  PNError e(Kind::serverTrustEvaluationFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::sessionInvalidated(std::optional<Error> error) {
  PNError e(Kind::sessionInvalidated);
  // The optional may be empty. Then underlyingError() gives none and the description uses its own
  // placeholder.
  e.newParts().error = std::move(error);
  return e;
}
PNError PNError::sessionTaskFailed(Error error) {
  PNError e(Kind::sessionTaskFailed);
  e.newParts().error = std::move(error);
  return e;
}
PNError PNError::urlRequestValidationFailed(URLRequestValidationFailureReason reason) {
  PNError e(Kind::urlRequestValidationFailed);
  e.newParts().reason = std::move(reason);
  return e;
}
PNError PNError::explicitlyCancelled() {
  // No parts are allocated; parts() falls back to noParts(), so payload accessors still work and
  // report nothing.
  return PNError(Kind::explicitlyCancelled);
}
PNError PNError::sessionDeinitialized() {
  return PNError(Kind::sessionDeinitialized);
}

std::optional<platform::URL> PNError::url() const {
  // Only multipart failures answer here. The URLs of a failed file move are read through
  // sourceURL() and destinationURL(), and the value of an invalid URL through urlConvertible().
  if (const auto* reason = multipartEncodingReason()) return reason->url();
  return std::nullopt;
}

std::optional<Error> PNError::underlyingError() const {
  switch (kind_) {
    case Kind::createUploadableFailed:
    case Kind::createURLRequestFailed:
    case Kind::requestAdaptationFailed:
    case Kind::sessionTaskFailed:
    case Kind::downloadedFileMoveFailed:
    case Kind::requestRetryFailed:
    case Kind::sessionInvalidated:
      // These kinds keep their error directly in the parts; the kinds below keep it inside the
      // nested reason. A new kind must be added to the group that matches where its factory stores
      // the error.
      return parts().error;
    case Kind::multipartEncodingFailed:
      // The pointer is not tested because the kind guarantees this alternative. The result may
      // still be empty, as for bodyPartURLInvalid, which carries no error.
      return multipartEncodingReason()->underlyingError();
    case Kind::parameterEncodingFailed:
      return parameterEncodingReason()->error;
    case Kind::parameterEncoderFailed:
      return parameterEncoderReason()->error;
    case Kind::responseValidationFailed:
      return responseValidationReason()->error;
    case Kind::responseSerializationFailed:
      return responseSerializationReason()->error;
    case Kind::serverTrustEvaluationFailed:
      return serverTrustReason()->error;
    case Kind::invalidURL:
    case Kind::urlRequestValidationFailed:
    case Kind::explicitlyCancelled:
    case Kind::sessionDeinitialized:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> PNError::acceptableContentTypes() const {
  const auto* reason = responseValidationReason();
  // The kind is checked because the vector exists for all validation failures. Without the check,
  // an unacceptable status code would report an empty list instead of none.
  if (reason && (reason->kind == ResponseValidationFailureReason::Kind::missingContentType ||
                 reason->kind == ResponseValidationFailureReason::Kind::unacceptableContentType)) {
    return reason->acceptableContentTypes;
  }
  return std::nullopt;
}

std::optional<std::string> PNError::responseContentType() const {
  const auto* reason = responseValidationReason();
  if (reason && reason->kind == ResponseValidationFailureReason::Kind::unacceptableContentType) {
    return reason->responseContentType;
  }
  return std::nullopt;
}

std::optional<int> PNError::responseCode() const {
  const auto* reason = responseValidationReason();
  // `code` defaults to 0, so the check keeps other validation failures from reporting a status of
  // 0.
  if (reason && reason->kind == ResponseValidationFailureReason::Kind::unacceptableStatusCode) {
    return reason->code;
  }
  return std::nullopt;
}

std::optional<StringEncoding> PNError::failedStringEncoding() const {
  const auto* reason = responseSerializationReason();
  // `encoding` defaults to utf8; without the kind check, a JSON failure, for example, would claim
  // that UTF-8 decoding had failed.
  if (reason &&
      reason->kind == ResponseSerializationFailureReason::Kind::stringSerializationFailed) {
    return reason->encoding;
  }
  return std::nullopt;
}

std::optional<Bytes> PNError::downloadResumeData() const {
  // underlyingError() returns by value, so this local has to stay alive while the pointer taken
  // from it is in use.
  const auto underlying = underlyingError();
  if (!underlying) return std::nullopt;
  // Looks one level down only. sessionTaskFailed holding a URLError can give data; a PNError that
  // holds another PNError around the URLError gives none.
  const auto* urlError = underlying->as<platform::URLError>();
  if (!urlError) return std::nullopt;
  return urlError->downloadTaskResumeData();
}

std::string PNError::errorDescription() const {
  switch (kind_) {
    case Kind::createUploadableFailed:
      return "Uploadable creation failed with error: " + loc(parts().error);
    case Kind::createURLRequestFailed:
      return "URLRequest creation failed with error: " + loc(parts().error);
    case Kind::downloadedFileMoveFailed:
      return "Moving downloaded file from: " + urlText(parts().source) +
             " to: " + urlText(parts().destination) + " failed with error: " + loc(parts().error);
    case Kind::invalidURL:
      // Dereferenced without a test: invalidURL() is the only factory for this kind and it always
      // sets the value.
      return "URL is not valid: " + parts().urlConvertible->description();
    case Kind::multipartEncodingFailed:
      return multipartEncodingReason()->description();
    case Kind::parameterEncodingFailed:
      return parameterEncodingReason()->description();
    case Kind::parameterEncoderFailed:
      return parameterEncoderReason()->description();
    case Kind::requestAdaptationFailed:
      return "Request adaption failed with error: " + loc(parts().error);
    case Kind::requestRetryFailed:
      return "Request retry failed with retry error: " + loc(parts().error) +
             ", original error: " + loc(parts().originalError);
    case Kind::responseValidationFailed:
      return responseValidationReason()->description();
    case Kind::responseSerializationFailed:
      return responseSerializationReason()->description();
    case Kind::serverTrustEvaluationFailed:
      return "Server trust evaluation failed due to reason: " + serverTrustReason()->description();
    case Kind::sessionInvalidated:
      // The optional is tested here because loc() would turn a missing error into empty text and
      // leave the sentence unfinished.
      return "Session was invalidated with error: " +
             (parts().error ? loc(*parts().error) : std::string("No description."));
    case Kind::sessionTaskFailed:
      return "URLSessionTask failed with error: " + loc(parts().error);
    case Kind::urlRequestValidationFailed:
      return "URLRequest validation failed due to reason: " +
             urlRequestValidationReason()->description();
    case Kind::explicitlyCancelled:
      return "Request explicitly cancelled.";
    case Kind::sessionDeinitialized:
      return "Session was invalidated without error, so it was likely deinitialized unexpectedly. "
             "Be sure to retain a reference to your Session for the duration of your requests.";
  }
  return {};
}

const PNError* asPNError(const Error& error) {
  return error.as<PNError>();
}

PNError asPNErrorOrFail(const Error& error, std::string_view message, const char* file, int line) {
  // Returns a copy, which shares the parts with the error found, so the result does not depend on
  // the lifetime of `error`.
  if (const auto* pn = asPNError(error)) return *pn;
  // A string_view need not end in a null byte, so the length is passed explicitly. `file` and
  // `line` default to the caller's position through the builtins in the declaration, so the
  // message names the failing call site.
  std::fprintf(stderr, "Fatal error: %.*s: file %s, line %d\n", static_cast<int>(message.size()),
               message.data(), file, line);
  // abort() is not required to flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace pneumatic
