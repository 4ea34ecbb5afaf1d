/*
 * Turns a URL-loading error code and its optional context into text and a user-information
 * dictionary. The text starts from the table entry that urlErrorCodeInfo finds;
 * localizedDescription then feeds both description and userInfo, so a change to its wording shows
 * in all three. The with... methods never alter the error they are called on but return an
 * extended copy.
 */
#include "platform/urlsession/url_error.h"

#include "platform/foundation/value.h"

namespace platform {
namespace {

// Picks the codes whose text gets the warning that names the host: -1201 to -1204. Their
// neighbours secureConnectionFailed (-1200) and clientCertificateRejected (-1205) fall to the
// default and keep the plain table text.
bool namesHost(URLErrorCode code) {
  switch (code) {
    case URLErrorCode::serverCertificateHasBadDate:
    case URLErrorCode::serverCertificateUntrusted:
    case URLErrorCode::serverCertificateHasUnknownRoot:
    case URLErrorCode::serverCertificateNotYetValid:
      return true;
    default:
      return false;
  }
}

}  // namespace

URLError::URLError(Code code, std::optional<URL> failingURL, std::optional<std::string> detail)
    : code_(code), failingURL_(std::move(failingURL)), detail_(std::move(detail)) {}

// Copies the whole error first, so calls can be chained: an underlying error set earlier stays,
// while earlier resume data is replaced.
URLError URLError::withResumeData(Bytes resumeData) const {
  URLError copy = *this;
  copy.resumeData_ = std::move(resumeData);
  return copy;
}

URLError URLError::withUnderlyingError(Error underlying) const {
  URLError copy = *this;
  copy.underlying_ = std::move(underlying);
  return copy;
}

std::string URLError::localizedDescription() const {
  // A code cast from a number outside the table gives nullptr here, hence the fallback text.
  const auto* info = urlErrorCodeInfo(static_cast<int>(code_));
  std::string text(info ? info->description : std::string_view("unknown error"));
  if (namesHost(code_)) {
    // With no failing URL, or one without a host, the quotation marks in the warning enclose
    // nothing.
    const std::string host = failingURL_ ? failingURL_->host().value_or("") : std::string();
    text += " You might be connecting to a server that is pretending to be \xe2\x80\x9c" + host +
            "\xe2\x80\x9d which could put your confidential information at risk.";
  }
  return text;
}

// For timedOut without URL or detail this gives: Error Domain=NSURLErrorDomain Code=-1001 "The
// request timed out."
std::string URLError::description() const {
  std::string text =
      "Error Domain=NSURLErrorDomain Code=" + std::to_string(static_cast<int>(code_)) + " \"" +
      localizedDescription() + "\"";
  if (failingURL_) text += " URL=" + failingURL_->absoluteString();
  if (detail_) text += " (" + *detail_ + ")";
  return text;
}

std::optional<std::string> URLError::domain() const {
  return std::string(kDomain);
}

std::optional<std::int64_t> URLError::code() const {
  return static_cast<std::int64_t>(code_);
}

Value URLError::userInfo() const {
  Value::Dictionary info;
  info.set(Value(ErrorKey::localizedDescription), Value(localizedDescription()));
  if (failingURL_) {
    // Both keys hold the same string, so a reader of either one finds the URL.
    info.set(Value(kFailingURLKey), Value(failingURL_->absoluteString()));
    info.set(Value(kFailingURLStringKey), Value(failingURL_->absoluteString()));
  }
  if (resumeData_) info.set(Value(kResumeDataKey), Value(*resumeData_));
  if (underlying_) info.set(Value(ErrorKey::underlyingError), Value(*underlying_));
  // What the transport itself said, for whoever has to find out why.
  if (detail_) info.set(Value(ErrorKey::localizedFailureReason), Value(*detail_));
  return Value(std::move(info));
}

std::optional<Error> URLError::underlyingError() const {
  return underlying_;
}

const URLError* asURLError(const Error& error) {
  return error.as<URLError>();
}

}  // namespace platform
