// PNError: the text of every case and reason, case tests and derived values.
#include "net/core/pn_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/urlsession/url_error.h"

namespace {

using pneumatic::PNError;
using Reason = PNError::ResponseValidationFailureReason;
using platform::Error;
using platform::URL;

URL url(const char* text) {
  return *URL::parse(text);
}
Error plain(const char* domain, int code, const char* text) {
  return Error::make(domain, code, text);
}

TEST(PNError, TextsOfTheCases) {
  const Error e = plain("D", 1, "boom");
  const std::vector<std::pair<PNError, std::string>> cases = {
      {PNError::createUploadableFailed(e), "Uploadable creation failed with error: boom"},
      {PNError::createURLRequestFailed(e), "URLRequest creation failed with error: boom"},
      {PNError::downloadedFileMoveFailed(e, url("file:///tmp/a"), url("file:///tmp/b")),
       "Moving downloaded file from: file:///tmp/a to: file:///tmp/b failed with error: boom"},
      {PNError::invalidURL(std::string("not a url")), "URL is not valid: not a url"},
      {PNError::requestAdaptationFailed(e), "Request adaption failed with error: boom"},
      {PNError::requestRetryFailed(PNError::explicitlyCancelled(), e),
       "Request retry failed with retry error: Request explicitly cancelled., original error: "
       "boom"},
      {PNError::sessionInvalidated(std::nullopt),
       "Session was invalidated with error: No description."},
      {PNError::sessionInvalidated(e), "Session was invalidated with error: boom"},
      {PNError::sessionTaskFailed(e), "URLSessionTask failed with error: boom"},
      {PNError::explicitlyCancelled(), "Request explicitly cancelled."},
      {PNError::sessionDeinitialized(),
       "Session was invalidated without error, so it was likely deinitialized unexpectedly. Be "
       "sure to retain a reference to your Session for the duration of your requests."},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.errorDescription(), text);
    EXPECT_EQ(platform::Error(error).localizedDescription(), text);
  }
}

TEST(PNError, TextsOfTheReasons) {
  using MR = PNError::MultipartEncodingFailureReason;
  using PR = PNError::ParameterEncodingFailureReason;
  using ER = PNError::ParameterEncoderFailureReason;
  using SR = PNError::ResponseSerializationFailureReason;
  using TR = PNError::ServerTrustFailureReason;
  const Error e = plain("D", 1, "boom");
  const URL file = url("file:///tmp/x");
  const std::vector<std::pair<PNError, std::string>> cases = {
      {PNError::multipartEncodingFailed({MR::Kind::bodyPartURLInvalid, file, {}}),
       "The URL provided is not a file URL: file:///tmp/x"},
      {PNError::multipartEncodingFailed({MR::Kind::bodyPartFileNotReachableWithError, file, e}),
       "The system returned an error while checking the provided URL for reachability.\nURL: "
       "file:///tmp/x\nError: " +
           e.description()},
      {PNError::multipartEncodingFailed(
           {MR::Kind::inputStreamReadFailed, {}, PNError::UnexpectedInputStreamLength(10, 4)}),
       "InputStream read failed with error: UnexpectedInputStreamLength(bytesExpected: 10, "
       "bytesRead: 4)"},
      {PNError::parameterEncodingFailed({PR::Kind::jsonEncodingFailed, e}),
       "JSON could not be encoded because of error:\nboom"},
      {PNError::parameterEncodingFailed({PR::Kind::missingURL, {}}),
       "URL request to encode was missing a URL"},
      {PNError::parameterEncoderFailed(
           {ER::Kind::missingRequiredComponent, ER::RequiredComponent::url(), {}}),
       "Encoding failed due to a missing request component: url"},
      {PNError::parameterEncoderFailed(
           {ER::Kind::missingRequiredComponent, ER::RequiredComponent::httpMethod("nil"), {}}),
       "Encoding failed due to a missing request component: httpMethod(rawValue: \"nil\")"},
      {PNError::responseValidationFailed(
           {Reason::Kind::unacceptableStatusCode, {}, {}, {}, 404, {}}),
       "Response status code was unacceptable: 404."},
      {PNError::responseValidationFailed(
           {Reason::Kind::missingContentType, {}, {"application/json", "text/plain"}, {}, 0, {}}),
       "Response Content-Type was missing and acceptable content types "
       "(application/json,text/plain) do not match \"*/*\"."},
      {PNError::responseValidationFailed({Reason::Kind::missingContentType, {}, {}, {}, 0, {}}),
       "Response Content-Type was missing and acceptable content types () do not match \"*/*\"."},
      {PNError::responseValidationFailed(
           {Reason::Kind::unacceptableContentType, {}, {"a/b"}, "text/html", 0, {}}),
       "Response Content-Type \"text/html\" does not match any acceptable types: a/b."},
      {PNError::responseValidationFailed({Reason::Kind::dataFileNil, {}, {}, {}, 0, {}}),
       "Response could not be validated, data file was nil."},
      {PNError::responseSerializationFailed(
           {SR::Kind::stringSerializationFailed, {}, pneumatic::StringEncoding::utf8, {}, {}}),
       "String could not be serialized with encoding: Unicode (UTF-8)."},
      {PNError::responseSerializationFailed({SR::Kind::decodingFailed, {}, {}, {}, e}),
       "Response could not be decoded because of error:\nboom"},
      {PNError::responseSerializationFailed({SR::Kind::invalidEmptyResponse, {}, {}, "Token", {}}),
       "Empty response could not be serialized to type: Token. Use Empty as the expected type for "
       "such responses."},
      {PNError::responseSerializationFailed({SR::Kind::inputDataNilOrZeroLength, {}, {}, {}, {}}),
       "Response could not be serialized, input data was nil or zero length."},
      {PNError::serverTrustEvaluationFailed({.kind = TR::Kind::trustEvaluationFailed}),
       "Server trust evaluation failed due to reason: SecTrust evaluation failed with error: None"},
      {PNError::serverTrustEvaluationFailed({.kind = TR::Kind::noRequiredEvaluator, .host = "h"}),
       "Server trust evaluation failed due to reason: A ServerTrustEvaluating value is required "
       "for host h but none was found."},
      {PNError::serverTrustEvaluationFailed({.kind = TR::Kind::hostValidationFailed,
                                             .output = TR::Output{"example.test", {}, 0, {}}}),
       "Server trust evaluation failed due to reason: Host validation failed for host "
       "example.test."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.errorDescription(), text);
}

TEST(PNError, GetBodyTextReplacesInvalidBytes) {
  const PNError error =
      PNError::urlRequestValidationFailed({.body = {'a', '=', '1', 0xff, 'b', 0xe2, 0x82}});
  EXPECT_EQ(error.errorDescription(),
            "URLRequest validation failed due to reason: Invalid URLRequest: Requests with GET "
            "method cannot have body data:\na=1\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

TEST(PNError, CaseTestsAndDerivedValues) {
  const PNError status = PNError::responseValidationFailed(
      {Reason::Kind::unacceptableStatusCode, {}, {}, {}, 404, {}});
  EXPECT_EQ(status.responseCode(), 404);
  EXPECT_FALSE(status.acceptableContentTypes());
  EXPECT_TRUE(status.isResponseValidationError());
  EXPECT_EQ(status.ordinal(), 9);

  const PNError content = PNError::responseValidationFailed(
      {Reason::Kind::unacceptableContentType, {}, {"a/b"}, "c/d", 0, {}});
  EXPECT_EQ(content.acceptableContentTypes(), std::vector<std::string>{"a/b"});
  EXPECT_EQ(content.responseContentType(), "c/d");

  const PNError validation = PNError::urlRequestValidationFailed({});
  EXPECT_FALSE(validation.isExplicitlyCancelledError() || validation.isInvalidURLError() ||
               validation.isSessionTaskError() || validation.isResponseValidationError());
  EXPECT_TRUE(PNError::explicitlyCancelled().isExplicitlyCancelledError());

  const Error retry = plain("R", 2, "retry"), original = plain("O", 3, "original");
  const PNError retryFailed = PNError::requestRetryFailed(retry, original);
  EXPECT_TRUE(retryFailed.underlyingError()->isIdentical(retry));

  const PNError directory = PNError::multipartEncodingFailed(
      {PNError::MultipartEncodingFailureReason::Kind::bodyPartFileIsDirectory,
       url("file:///d"),
       {}});
  EXPECT_EQ(directory.url(), url("file:///d"));
  EXPECT_FALSE(directory.underlyingError());

  const PNError invalid = PNError::invalidURL(std::string("x y"));
  ASSERT_TRUE(invalid.urlConvertible());
  EXPECT_EQ(*invalid.urlConvertible()->string(), "x y");
  EXPECT_FALSE(PNError::serverTrustEvaluationFailed(
                   {.kind = PNError::ServerTrustFailureReason::Kind::trustEvaluationFailed})
                   .underlyingError());
}

TEST(PNError, DownloadResumeDataComesFromAURLError) {
  const platform::URLError cancelled =
      platform::URLError(platform::URLError::Code::cancelled).withResumeData({1, 2, 3});
  EXPECT_EQ(PNError::sessionTaskFailed(cancelled).downloadResumeData(),
            (pneumatic::Bytes{1, 2, 3}));
  EXPECT_FALSE(PNError::sessionTaskFailed(plain("D", 1, "x")).downloadResumeData());
  EXPECT_FALSE(PNError::explicitlyCancelled().downloadResumeData());
}

TEST(PNError, Conversions) {
  const Error wrapped = PNError::explicitlyCancelled();
  EXPECT_TRUE(pneumatic::asPNError(wrapped));
  EXPECT_FALSE(pneumatic::asPNError(plain("D", 1, "x")));
  int calls = 0;
  const auto same = pneumatic::asPNErrorOr(wrapped, [&] {
    ++calls;
    return PNError::sessionDeinitialized();
  });
  EXPECT_TRUE(same.isExplicitlyCancelledError());
  EXPECT_EQ(calls, 0);
  const auto fallback = pneumatic::asPNErrorOr(plain("D", 1, "x"), [&] {
    ++calls;
    return PNError::sessionTaskFailed(plain("D", 1, "x"));
  });
  EXPECT_TRUE(fallback.isSessionTaskError());
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(wrapped.raise(), PNError);
}

TEST(PNErrorDeathTest, AsPNErrorOrFailStopsWithTheMessage) {
  EXPECT_DEATH(
      pneumatic::asPNErrorOrFail(plain("D", 1, "x"), "Received retryError was not already PNError"),
      "Received retryError was not already PNError");
}

TEST(PNError, PasswordsInURLsAreMasked) {
  const PNError error = PNError::downloadedFileMoveFailed(
      plain("D", 1, "x"), url("https://user:secret@example.test/a"), url("file:///b"));
  EXPECT_EQ(error.errorDescription().find("secret"), std::string::npos);
  EXPECT_NE(error.errorDescription().find("https://user:***@example.test/a"), std::string::npos);
}

}  // namespace
