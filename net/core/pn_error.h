// PNError: the single error type of the HTTP library.
//
// Seventeen cases (Kind, in their fixed order), some with a nested failure
// reason; errors from elsewhere are carried unchanged as platform::Error.
// Values are immutable and may be copied between threads freely. The
// description of every case is fixed text with its payload inserted; URLs in
// it show "***" in place of a password.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/core/string_encoding.h"
#include "net/core/url_convertible.h"
#include "net/features/trust_values.h"
#include "platform/foundation/error.h"
#include "platform/urlsession/security.h"
#include "platform/urlsession/url.h"

namespace pneumatic {

using Bytes = std::vector<std::uint8_t>;

class PNError final : public platform::TypedError<PNError> {
 public:
  enum class Kind {
    createUploadableFailed,
    createURLRequestFailed,
    downloadedFileMoveFailed,
    invalidURL,
    multipartEncodingFailed,
    parameterEncodingFailed,
    parameterEncoderFailed,
    requestAdaptationFailed,
    requestRetryFailed,
    responseValidationFailed,
    responseSerializationFailed,
    serverTrustEvaluationFailed,
    sessionInvalidated,
    sessionTaskFailed,
    urlRequestValidationFailed,
    explicitlyCancelled,
    sessionDeinitialized,
  };

  struct MultipartEncodingFailureReason {
    enum class Kind {
      bodyPartURLInvalid,
      bodyPartFilenameInvalid,
      bodyPartFileNotReachable,
      bodyPartFileNotReachableWithError,
      bodyPartFileIsDirectory,
      bodyPartFileSizeNotAvailable,
      bodyPartFileSizeQueryFailedWithError,
      bodyPartInputStreamCreationFailed,
      outputStreamCreationFailed,
      outputStreamFileAlreadyExists,
      outputStreamURLInvalid,
      outputStreamWriteFailed,
      inputStreamReadFailed,
    };
    Kind kind;
    std::optional<platform::URL> urlValue;
    std::optional<platform::Error> error;

    // The URL of the first eleven cases.
    const std::optional<platform::URL>& url() const { return urlValue; }
    // The error of the four cases that carry one.
    const std::optional<platform::Error>& underlyingError() const { return error; }
    std::string description() const;
  };

  struct ParameterEncodingFailureReason {
    enum class Kind { jsonEncodingFailed, customEncodingFailed, missingURL };
    Kind kind;
    std::optional<platform::Error> error;
    std::string description() const;
  };

  struct ParameterEncoderFailureReason {
    struct RequiredComponent {
      enum class Kind { httpMethod, url };
      Kind kind;
      std::string rawValue;  // the method text, for httpMethod
      static RequiredComponent httpMethod(std::string rawValue) {
        return {Kind::httpMethod, std::move(rawValue)};
      }
      static RequiredComponent url() { return {Kind::url, {}}; }
      // `url`, or `httpMethod(rawValue: "GET")`.
      std::string text() const;
      bool operator==(const RequiredComponent&) const = default;
    };
    enum class Kind { missingRequiredComponent, encoderFailed };
    Kind kind;
    RequiredComponent component{RequiredComponent::Kind::url, {}};
    std::optional<platform::Error> error;
    std::string description() const;
  };

  struct ResponseValidationFailureReason {
    enum class Kind {
      dataFileReadFailed,
      missingContentType,
      unacceptableContentType,
      unacceptableStatusCode,
      customValidationFailed,
      dataFileNil,
    };
    Kind kind;
    std::optional<platform::URL> at;
    std::vector<std::string> acceptableContentTypes;
    std::string responseContentType;
    int code = 0;
    std::optional<platform::Error> error;
    std::string description() const;
  };

  struct ResponseSerializationFailureReason {
    enum class Kind {
      inputFileReadFailed,
      stringSerializationFailed,
      jsonSerializationFailed,
      decodingFailed,
      customSerializationFailed,
      invalidEmptyResponse,
      inputDataNilOrZeroLength,
      inputFileNil,
    };
    Kind kind;
    std::optional<platform::URL> at;
    StringEncoding encoding = StringEncoding::utf8;
    std::string type;
    std::optional<platform::Error> error;
    std::string description() const;
  };

  struct ServerTrustFailureReason {
    struct Output {
      std::string host;
      platform::SecTrustRef trust;
      platform::OSStatus status = 0;
      SecTrustResultType result = SecTrustResultType::invalid;
    };
    enum class Kind {
      noRequiredEvaluator,
      policyApplicationFailed,
      settingAnchorCertificatesFailed,
      trustEvaluationFailed,
      defaultEvaluationFailed,
      hostValidationFailed,
      revocationCheckFailed,
      certificatePinningFailed,
      publicKeyPinningFailed,
      customEvaluationFailed,
      noCertificatesFound,
      noPublicKeysFound,
      revocationPolicyCreationFailed,
    };
    Kind kind;
    std::string host;
    platform::SecTrustRef trust;
    platform::SecPolicyRef policy;
    platform::OSStatus status = 0;
    std::vector<platform::SecCertificateRef> certificates;  // anchors
    std::optional<platform::Error> error;
    std::optional<Output> output;
    RevocationTrustEvaluatorOptions options;
    std::vector<platform::SecCertificateRef> pinnedCertificates, serverCertificates;
    std::vector<platform::SecKeyRef> pinnedKeys, serverKeys;
    std::string description() const;
  };

  struct URLRequestValidationFailureReason {
    enum class Kind { bodyDataInGETRequest };
    Kind kind = Kind::bodyDataInGETRequest;
    Bytes body;
    std::string description() const;
  };

  // A body part's stream gave a different number of bytes than announced.
  class UnexpectedInputStreamLength final
      : public platform::TypedError<UnexpectedInputStreamLength> {
   public:
    UnexpectedInputStreamLength(std::uint64_t expected, std::uint64_t read)
        : bytesExpected(expected), bytesRead(read) {}
    std::uint64_t bytesExpected;
    std::uint64_t bytesRead;
    // "UnexpectedInputStreamLength(bytesExpected: 10, bytesRead: 4)".
    std::string description() const override;
  };

  // Cases.
  static PNError createUploadableFailed(platform::Error error);
  static PNError createURLRequestFailed(platform::Error error);
  static PNError downloadedFileMoveFailed(platform::Error error, platform::URL source,
                                          platform::URL destination);
  static PNError invalidURL(URLConvertible url);
  static PNError multipartEncodingFailed(MultipartEncodingFailureReason reason);
  static PNError parameterEncodingFailed(ParameterEncodingFailureReason reason);
  static PNError parameterEncoderFailed(ParameterEncoderFailureReason reason);
  static PNError requestAdaptationFailed(platform::Error error);
  static PNError requestRetryFailed(platform::Error retryError, platform::Error originalError);
  static PNError responseValidationFailed(ResponseValidationFailureReason reason);
  static PNError responseSerializationFailed(ResponseSerializationFailureReason reason);
  static PNError serverTrustEvaluationFailed(ServerTrustFailureReason reason);
  static PNError sessionInvalidated(std::optional<platform::Error> error);
  static PNError sessionTaskFailed(platform::Error error);
  static PNError urlRequestValidationFailed(URLRequestValidationFailureReason reason);
  static PNError explicitlyCancelled();
  static PNError sessionDeinitialized();

  PNError(const PNError&);
  PNError& operator=(const PNError&);
  ~PNError() override;

  Kind kind() const { return kind_; }
  int ordinal() const { return static_cast<int>(kind_); }

  // Payloads; none (or nullptr) when the case has no such payload.
  const std::optional<platform::Error>& error() const { return parts().error; }
  const std::optional<platform::Error>& originalError() const { return parts().originalError; }
  const MultipartEncodingFailureReason* multipartEncodingReason() const {
    return std::get_if<MultipartEncodingFailureReason>(&parts().reason);
  }
  const ParameterEncodingFailureReason* parameterEncodingReason() const {
    return std::get_if<ParameterEncodingFailureReason>(&parts().reason);
  }
  const ParameterEncoderFailureReason* parameterEncoderReason() const {
    return std::get_if<ParameterEncoderFailureReason>(&parts().reason);
  }
  const ResponseValidationFailureReason* responseValidationReason() const {
    return std::get_if<ResponseValidationFailureReason>(&parts().reason);
  }
  const ResponseSerializationFailureReason* responseSerializationReason() const {
    return std::get_if<ResponseSerializationFailureReason>(&parts().reason);
  }
  const ServerTrustFailureReason* serverTrustReason() const {
    return std::get_if<ServerTrustFailureReason>(&parts().reason);
  }
  const URLRequestValidationFailureReason* urlRequestValidationReason() const {
    return std::get_if<URLRequestValidationFailureReason>(&parts().reason);
  }

  // Case tests.
  bool isCreateUploadableError() const { return kind_ == Kind::createUploadableFailed; }
  bool isCreateURLRequestError() const { return kind_ == Kind::createURLRequestFailed; }
  bool isDownloadedFileMoveError() const { return kind_ == Kind::downloadedFileMoveFailed; }
  bool isInvalidURLError() const { return kind_ == Kind::invalidURL; }
  bool isMultipartEncodingError() const { return kind_ == Kind::multipartEncodingFailed; }
  bool isParameterEncodingError() const { return kind_ == Kind::parameterEncodingFailed; }
  bool isParameterEncoderError() const { return kind_ == Kind::parameterEncoderFailed; }
  bool isRequestAdaptationError() const { return kind_ == Kind::requestAdaptationFailed; }
  bool isRequestRetryError() const { return kind_ == Kind::requestRetryFailed; }
  bool isResponseValidationError() const { return kind_ == Kind::responseValidationFailed; }
  bool isResponseSerializationError() const { return kind_ == Kind::responseSerializationFailed; }
  bool isServerTrustEvaluationError() const { return kind_ == Kind::serverTrustEvaluationFailed; }
  bool isSessionInvalidatedError() const { return kind_ == Kind::sessionInvalidated; }
  bool isSessionTaskError() const { return kind_ == Kind::sessionTaskFailed; }
  bool isExplicitlyCancelledError() const { return kind_ == Kind::explicitlyCancelled; }
  bool isSessionDeinitializedError() const { return kind_ == Kind::sessionDeinitialized; }

  // Derived values.
  const std::optional<URLConvertible>& urlConvertible() const { return parts().urlConvertible; }
  std::optional<platform::URL> url() const;
  std::optional<platform::Error> underlyingError() const override;
  std::optional<std::vector<std::string>> acceptableContentTypes() const;
  std::optional<std::string> responseContentType() const;
  std::optional<int> responseCode() const;
  std::optional<StringEncoding> failedStringEncoding() const;
  const std::optional<platform::URL>& sourceURL() const { return parts().source; }
  const std::optional<platform::URL>& destinationURL() const { return parts().destination; }
  // The resume data of a download that failed with a URL error carrying some.
  std::optional<Bytes> downloadResumeData() const;

  // The fixed text of the case; never empty.
  std::string errorDescription() const;
  std::string description() const override { return errorDescription(); }
  std::string localizedDescription() const override { return errorDescription(); }

 private:
  explicit PNError(Kind kind) : kind_(kind) {}

  // Everything beyond the kind. An error never changes once made, so its
  // copies (which requests, responses and events make all the time) share
  // one set of parts instead of copying them.
  struct Parts {
    std::optional<platform::Error> error;
    std::optional<platform::Error> originalError;
    std::optional<platform::URL> source;
    std::optional<platform::URL> destination;
    std::optional<URLConvertible> urlConvertible;
    std::variant<std::monostate, MultipartEncodingFailureReason, ParameterEncodingFailureReason,
                 ParameterEncoderFailureReason, ResponseValidationFailureReason,
                 ResponseSerializationFailureReason, ServerTrustFailureReason,
                 URLRequestValidationFailureReason>
        reason;
  };
  const Parts& parts() const { return parts_ ? *parts_ : noParts(); }
  static const Parts& noParts();
  // Only while a factory makes the error, before any copy shares the parts.
  Parts& newParts();

  Kind kind_;
  std::shared_ptr<Parts> parts_;
};

// The error as a PNError, or none; never wraps.
const PNError* asPNError(const platform::Error& error);
// The error as a PNError; any other error stops the process with `message`.
PNError asPNErrorOrFail(const platform::Error& error, std::string_view message,
                        const char* file = __builtin_FILE(), int line = __builtin_LINE());
// The error as a PNError, or the fallback (evaluated only then).
template <class F>
PNError asPNErrorOr(const platform::Error& error, F&& fallback) {
  if (const auto* pn = asPNError(error)) return *pn;
  return std::forward<F>(fallback)();
}

// An error thrown by a serializer or a stream handler, as the request's
// error: unchanged when it is a PNError, else
// responseSerializationFailed(customSerializationFailed) carrying it.
PNError asSerializationError(const platform::Error& error);

// A URL's text with "***" in place of a password in its user information.
std::string maskedURLText(const platform::URL& url);

}  // namespace pneumatic
