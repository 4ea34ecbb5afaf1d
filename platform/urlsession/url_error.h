// The error of the URL-loading layer: domain "NSURLErrorDomain", a code of the
// platform's table (url_error_codes.h), its localized description, and user
// information with the failing URL and, for interrupted downloads, the resume
// data under "NSURLSessionDownloadTaskResumeData". An immutable value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_error_codes.h"
#include "platform/urlsession/url_request.h"

namespace platform {

class URLError final : public TypedError<URLError> {
 public:
  using Code = URLErrorCode;

  static constexpr std::string_view kDomain = "NSURLErrorDomain";
  static constexpr std::string_view kFailingURLKey = ErrorKey::failingURL;
  static constexpr std::string_view kFailingURLStringKey = ErrorKey::failingURLString;
  static constexpr std::string_view kResumeDataKey = "NSURLSessionDownloadTaskResumeData";

  explicit URLError(Code code, std::optional<URL> failingURL = std::nullopt,
                    std::optional<std::string> detail = std::nullopt);

  // A copy carrying resume data (for a failed or cancelled download).
  URLError withResumeData(Bytes resumeData) const;
  URLError withUnderlyingError(Error underlying) const;

  Code errorCode() const { return code_; }
  const std::optional<URL>& failingURL() const { return failingURL_; }
  const std::optional<Bytes>& downloadTaskResumeData() const { return resumeData_; }
  // What the transport said (a libcurl or TLS message); never secret.
  const std::optional<std::string>& detail() const { return detail_; }

  std::string description() const override;
  std::string localizedDescription() const override;
  std::optional<std::string> domain() const override;
  std::optional<std::int64_t> code() const override;
  Value userInfo() const override;
  std::optional<Error> underlyingError() const override;

 private:
  Code code_;
  std::optional<URL> failingURL_;
  std::optional<std::string> detail_;
  std::optional<Bytes> resumeData_;
  std::optional<Error> underlying_;
};

// The URL error inside an error, if it is one.
const URLError* asURLError(const Error& error);

}  // namespace platform
