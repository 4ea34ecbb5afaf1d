/*
 * Checks that typed errors, foreign C++ exceptions and plain domain-and-code errors all pass
 * through one Error value and can be recovered from it. SampleError supplies only a description
 * while OtherError also supplies a domain and a code, which lets the tests show how the two cases
 * differ, above all in equality. A typical test builds an Error, queries it through is, as and the
 * accessors, and in some cases raises it to see what type is caught. The tests share no state, so
 * their order does not matter.
 */
#include "platform/foundation/foundation.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::Error;
using platform::Value;

// A typed error of the kind the libraries define: an enumeration value plus a
// payload, thrown directly.
class SampleError final : public platform::TypedError<SampleError> {
 public:
  enum class Reason { explicitlyCancelled, invalidURL };
  SampleError(Reason reason, std::string url) : reason_(reason), url_(std::move(url)) {}

  Reason reason() const { return reason_; }
  const std::string& url() const { return url_; }
  std::string description() const override {
    // Only invalidURL puts the stored URL into the text; for explicitlyCancelled url_ is kept but
    // does not show.
    return reason_ == Reason::invalidURL ? "URL is not valid: " + url_
                                         : "Request explicitly cancelled.";
  }

 private:
  Reason reason_;
  std::string url_;
};

// Supplies a domain and a code, so separately built objects can compare equal, unlike those of
// SampleError.
class OtherError final : public platform::TypedError<OtherError> {
 public:
  std::string description() const override { return "other"; }
  std::optional<std::string> domain() const override { return "Other"; }
  std::optional<std::int64_t> code() const override { return 7; }
};

TEST(ErrorTest, TypedErrorRoundTripsThroughErrorAndBack) {
  const Error error = SampleError(SampleError::Reason::invalidURL, "ht tp://x");
  // An ASSERT, because as<SampleError>() is dereferenced below and gives a null pointer for a type
  // that does not match.
  ASSERT_TRUE(error.is<SampleError>());
  EXPECT_FALSE(error.is<OtherError>());
  EXPECT_EQ(error.as<OtherError>(), nullptr);
  EXPECT_EQ(error.as<SampleError>()->reason(), SampleError::Reason::invalidURL);
  EXPECT_EQ(error.as<SampleError>()->url(), "ht tp://x");
  EXPECT_EQ(error.description(), "URL is not valid: ht tp://x");
  EXPECT_EQ(error.localizedDescription(), error.description());
  EXPECT_FALSE(error.domain());
  EXPECT_FALSE(error.code());
  // An error without details still gives a dictionary, an empty one, so callers can look up keys
  // without a check first.
  EXPECT_TRUE(error.userInfo().isDictionary());
  EXPECT_EQ(error.userInfo().size(), 0u);

  // raise() throws the typed exception, which converts back to an Error of
  // the same type with the same payload.
  try {
    error.raise();
    // Reached only when raise() comes back without throwing; otherwise control jumps straight to
    // the handler.
    FAIL() << "raise() returned";
  } catch (const SampleError& thrown) {
    EXPECT_EQ(thrown.reason(), SampleError::Reason::invalidURL);
    // what() returns the description's text, although SampleError itself overrides only
    // description().
    EXPECT_STREQ(thrown.what(), "URL is not valid: ht tp://x");
    // Has to be called inside the handler, while the caught exception is still the current one.
    const Error again = Error::fromCurrentException();
    ASSERT_TRUE(again.is<SampleError>());
    EXPECT_EQ(again.as<SampleError>()->url(), "ht tp://x");
  }

  // Catching through the common base also works.
  EXPECT_THROW(error.raise(), platform::ErrorBase);
}

TEST(ErrorTest, ForeignExceptionsKeepTheirTextAndRethrowAsThemselves) {
  const Error fromStd = Error::from(std::make_exception_ptr(std::out_of_range("index 9")));
  EXPECT_EQ(fromStd.description(), "index 9");
  EXPECT_TRUE(fromStd.is<platform::ExceptionError>());
  // is() reports the ExceptionError wrapper, but raise() throws the original exception, so
  // existing handlers for standard types keep working.
  EXPECT_THROW(fromStd.raise(), std::out_of_range);

  // An int has no what(), so a fixed text stands in for the description; the thrown type is still
  // kept.
  const Error fromInt = Error::from(std::make_exception_ptr(42));
  EXPECT_EQ(fromInt.description(), "unknown exception");
  EXPECT_THROW(fromInt.raise(), int);

  const Error fromNothing = Error::from(nullptr);
  EXPECT_EQ(fromNothing.description(), "no exception");
  // With no exception to rethrow, raise() throws the wrapper itself.
  EXPECT_THROW(fromNothing.raise(), platform::ExceptionError);
}

TEST(ErrorTest, GenericErrorCarriesDomainCodeUserInfoAndUnderlyingError) {
  const Error underlying = Error::posix(ECONNREFUSED);
  EXPECT_EQ(underlying.domain(), "NSPOSIXErrorDomain");
  EXPECT_EQ(underlying.code(), ECONNREFUSED);
  EXPECT_EQ(underlying.localizedDescription(), "Connection refused");

  Value info;
  info[platform::ErrorKey::failingURLString] = "https://example.invalid/x";
  info[platform::ErrorKey::underlyingError] = underlying;
  info[platform::ErrorKey::downloadResumeData] = Value::Bytes{1, 2, 3};
  const Error error =
      Error::make("NSURLErrorDomain", -1004, "Could not connect to the server.", info);

  EXPECT_EQ(error.domain(), "NSURLErrorDomain");
  EXPECT_EQ(error.code(), -1004);
  EXPECT_EQ(error.localizedDescription(), "Could not connect to the server.");
  const Value userInfo = error.userInfo();
  // The keys are spelled out here rather than taken from ErrorKey, which pins the actual strings
  // behind the constants used above.
  EXPECT_EQ(userInfo.find("NSErrorFailingURLStringKey")->stringOr(""),
            "https://example.invalid/x");
  EXPECT_EQ(*userInfo.find("NSURLSessionDownloadTaskResumeData")->bytes(), (Value::Bytes{1, 2, 3}));
  // This key was not in info: make() adds the message to the user info itself.
  EXPECT_EQ(userInfo.find("NSLocalizedDescription")->stringOr(""),
            "Could not connect to the server.");
  ASSERT_TRUE(error.underlyingError());
  // The underlying error comes back as the same object, not merely an equal one.
  EXPECT_TRUE(error.underlyingError()->isIdentical(underlying));
  EXPECT_TRUE(error.is<platform::GenericError>());

  const std::string description = error.description();
  // rfind with position 0 can match only at the start, so the result is 0 for the right prefix and
  // npos otherwise.
  EXPECT_EQ(description.rfind(
                "Error Domain=NSURLErrorDomain Code=-1004 \"Could not connect to the server.\" "
                "UserInfo={NSErrorFailingURLStringKey=https://example.invalid/x, ",
                0),
            0u)
      << description;
  EXPECT_NE(description.find("Connection refused"), std::string::npos) << description;
}

TEST(ErrorTest, GenericErrorWithoutTextHasThePlatformDefaultText) {
  const Error error = Error::make("NSCocoaErrorDomain", 516);
  EXPECT_EQ(error.localizedDescription(),
            "The operation couldn\u2019t be completed. (NSCocoaErrorDomain error 516.)");
  // With no user info given, the text ends after the quoted message and has no UserInfo part.
  EXPECT_EQ(error.description(),
            "Error Domain=NSCocoaErrorDomain Code=516 \"The operation couldn\u2019t be completed. "
            "(NSCocoaErrorDomain error 516.)\"");
  EXPECT_FALSE(error.underlyingError());
}

TEST(ErrorTest, EqualityIsIdentityOrDomainAndCode) {
  const Error a = Error::make("D", 1, "first");
  const Error sameCode = Error::make("D", 1, "second text");
  const Error otherCode = Error::make("D", 2);
  const Error otherDomain = Error::make("E", 1);
  const Error typed = SampleError(SampleError::Reason::explicitlyCancelled, "");
  const Error typedCopy = typed;  // the same object
  const Error typedAgain = SampleError(SampleError::Reason::explicitlyCancelled, "");

  // The texts differ, but domain "D" and code 1 agree, and that decides.
  EXPECT_EQ(a, sameCode);
  EXPECT_NE(a, otherCode);
  EXPECT_NE(a, otherDomain);
  EXPECT_EQ(typed, typedCopy);
  EXPECT_NE(typed, typedAgain);  // no domain/code: identity only
  // Two distinct objects, equal because both report domain "Other" and code 7.
  EXPECT_EQ(Error(OtherError()), Error(OtherError()));
  EXPECT_NE(Error(OtherError()), a);
}

TEST(ErrorTest, WhatIsSafeToReadFromManyThreads) {
  const Error error = Error::make("D", 3, "shared");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        // what() returns a bare pointer, so its text must live in the error object, which all four
        // threads read at once without a lock.
        EXPECT_STREQ(error.base().what(), error.description().c_str());
      }
    });
  }
  // The threads hold error by reference, so they must end before it goes out of scope.
  for (auto& thread : threads) thread.join();
}

TEST(ErrorTest, NullPointerBecomesAGenericError) {
  const Error error{std::shared_ptr<const platform::ErrorBase>()};
  // A null pointer is replaced by a real error object, so description() and the other accessors
  // have something to work on.
  EXPECT_TRUE(error.is<platform::GenericError>());
  EXPECT_FALSE(error.description().empty());
}

}  // namespace
