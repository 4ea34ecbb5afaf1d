#include "platform/urlsession/url_error.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/foundation/value.h"

namespace platform {
namespace {

TEST(URLErrorCodesTest, TableHoldsThePlatformNumbersOnce) {
  std::set<int> numbers;
  std::set<std::string_view> names;
  for (const auto& info : allURLErrorCodes()) {
    EXPECT_TRUE(numbers.insert(static_cast<int>(info.code)).second) << info.name;
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_FALSE(info.description.empty()) << info.name;
  }
  struct Case {
    int number;
    std::string_view name;
  };
  for (const Case& c : {Case{-999, "cancelled"},
                        Case{-1000, "badURL"},
                        Case{-1001, "timedOut"},
                        Case{-1002, "unsupportedURL"},
                        Case{-1003, "cannotFindHost"},
                        Case{-1004, "cannotConnectToHost"},
                        Case{-1005, "networkConnectionLost"},
                        Case{-1007, "httpTooManyRedirects"},
                        Case{-1011, "badServerResponse"},
                        Case{-1021, "requestBodyStreamExhausted"},
                        Case{-1022, "appTransportSecurityRequiresSecureConnection"},
                        Case{-1200, "secureConnectionFailed"},
                        Case{-1201, "serverCertificateHasBadDate"},
                        Case{-1202, "serverCertificateUntrusted"},
                        Case{-1204, "serverCertificateNotYetValid"},
                        Case{-996, "backgroundSessionInUseByAnotherProcess"},
                        Case{-3006, "downloadDecodingFailedMidStream"},
                        Case{-2000, "cannotLoadFromNetwork"},
                        Case{-1020, "dataNotAllowed"},
                        Case{-1019, "callIsActive"}}) {
    EXPECT_EQ(urlErrorCodeName(c.number), c.name);
  }
  EXPECT_EQ(urlErrorCodeName(12345), "unknown");
}

TEST(URLErrorTest, IsAnErrorOfTheURLDomainWithUserInformation) {
  const auto url = *URL::parse("https://files.example/big.bin");
  const URLError e =
      URLError(URLErrorCode::networkConnectionLost, url).withResumeData(Bytes{1, 2, 3});
  const Error any = e;
  EXPECT_EQ(any.domain(), "NSURLErrorDomain");
  EXPECT_EQ(any.code(), -1005);
  EXPECT_EQ(any.localizedDescription(), "The network connection was lost.");
  ASSERT_TRUE(asURLError(any));
  EXPECT_EQ(asURLError(any)->errorCode(), URLErrorCode::networkConnectionLost);
  const Value info = any.userInfo();
  ASSERT_TRUE(info.isDictionary());
  ASSERT_TRUE(info.find("NSURLSessionDownloadTaskResumeData"));
  EXPECT_EQ(*info.find("NSURLSessionDownloadTaskResumeData")->bytes(), (Bytes{1, 2, 3}));
  ASSERT_TRUE(info.find("NSErrorFailingURLKey"));
  EXPECT_EQ(info.find("NSErrorFailingURLKey")->stringOr(""), url.absoluteString());
  ASSERT_TRUE(info.find("NSErrorFailingURLStringKey"));
  EXPECT_EQ(info.find("NSErrorFailingURLStringKey")->stringOr(""), url.absoluteString());
  EXPECT_EQ(platform::ErrorKey::failingURLString, "NSErrorFailingURLStringKey");
  EXPECT_EQ(info.find(platform::ErrorKey::failingURLString),
            info.find("NSErrorFailingURLStringKey"));
  // Only the two keys of the failing URL, each under its own name.
  EXPECT_FALSE(info.find("NSURLErrorFailingURLStringErrorKey"));
  EXPECT_EQ(info.find("NSLocalizedDescription")->stringOr(""), "The network connection was lost.");
}

TEST(URLErrorTest, CertificateErrorsNameTheHost) {
  const URLError e(URLErrorCode::serverCertificateUntrusted, URL::parse("https://wrong.example/"));
  EXPECT_NE(e.localizedDescription().find("\xe2\x80\x9cwrong.example\xe2\x80\x9d"),
            std::string::npos);
  EXPECT_EQ(e.localizedDescription().rfind("The certificate for this server is invalid.", 0), 0u);
}

}  // namespace
}  // namespace platform
