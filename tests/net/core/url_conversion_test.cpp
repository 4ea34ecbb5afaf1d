// URL and URL-request conversion and the request extensions.
#include <gtest/gtest.h>

#include "net/core/pn_error.h"
#include "net/core/request_extensions.h"
#include "net/core/string_encoding.h"
#include "net/core/url_convertible.h"

namespace {

using namespace pneumatic;
using platform::URL;
using platform::URLRequest;

TEST(URLConversion, TextsURLsAndComponents) {
  EXPECT_EQ(URLConvertible("https://example.test/a?b=1").asURL().absoluteString(),
            "https://example.test/a?b=1");
  try {
    (void)URLConvertible("").asURL();
    FAIL();
  } catch (const PNError& error) {
    EXPECT_TRUE(error.isInvalidURLError());
    EXPECT_EQ(*error.urlConvertible()->string(), "");
    EXPECT_EQ(error.errorDescription(), "URL is not valid: ");
  }
  EXPECT_THROW((void)URLConvertible("http://exa mple.test").asURL(), PNError);
  const URL relative = *URL::parse("a/b");
  EXPECT_EQ(URLConvertible(relative).asURL(), relative);

  auto components = *URLComponents::parse("https://example.test/p");
  components.setPercentEncodedQuery("x=1");
  EXPECT_EQ(URLConvertible(components).asURL().absoluteString(), "https://example.test/p?x=1");
  components.setPercentEncodedQuery("bad%zz");
  EXPECT_THROW((void)URLConvertible(components).asURL(), PNError);
}

TEST(URLConversion, CustomConvertibles) {
  struct Endpoint {
    platform::URL asURL() const { return *URL::parse("https://api.test/v5/token"); }
  };
  EXPECT_EQ(URLConvertible(Endpoint{}).asURL().absoluteString(), "https://api.test/v5/token");

  struct Failing {
    URLRequest asURLRequest() const { throw PNError::explicitlyCancelled(); }
  };
  const URLRequestConvertible failing(std::make_shared<Failing>());
  EXPECT_FALSE(failing.urlRequest());
  EXPECT_THROW((void)failing.asURLRequest(), PNError);
  const URLRequest request(*URL::parse("https://x.test"));
  EXPECT_EQ(URLRequestConvertible(request).urlRequest(), request);
}

TEST(URLRequestExtensions, MakeRequestMethodAndHeaders) {
  const URLRequest post = makeURLRequest("https://example.test", HTTPMethod::post);
  EXPECT_EQ(post.httpMethod, "POST");
  EXPECT_TRUE(post.allHTTPHeaderFields.empty());
  EXPECT_EQ(post.timeoutInterval, 60.0);
  EXPECT_EQ(post.cachePolicy, platform::URLRequestCachePolicy::useProtocolCachePolicy);

  URLRequest request =
      makeURLRequest("https://example.test", HTTPMethod::get, HTTPHeaders{{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(headers(request), (HTTPHeaders{{"A", "1"}, {"B", "2"}}));
  setMethod(request, HTTPMethod("PURGE"));
  EXPECT_EQ(method(request), HTTPMethod("PURGE"));
  setMethod(request, std::nullopt);
  EXPECT_FALSE(method(request));
  setHeaders(request, HTTPHeaders());
  EXPECT_TRUE(headers(request).isEmpty());
  EXPECT_THROW((void)makeURLRequest("", HTTPMethod::get), PNError);
}

TEST(URLRequestExtensions, GetWithBodyFailsValidation) {
  URLRequest request(*URL::parse("https://example.test"));
  request.httpMethod = "GET";
  EXPECT_NO_THROW(validate(request));
  request.httpBody = Bytes{};
  EXPECT_THROW(validate(request), PNError);
  request.httpMethod = "get";
  EXPECT_NO_THROW(validate(request));
  request.httpMethod = "POST";
  request.httpBody = Bytes{'x'};
  EXPECT_NO_THROW(validate(request));
}

TEST(URLRequestExtensions, PresetConfigurationsCarryTheDefaultHeaders) {
  const auto configuration = pn::defaultConfiguration();
  EXPECT_EQ(headers(configuration), HTTPHeaders::defaultHeaders());
  EXPECT_EQ(headers(pn::ephemeralConfiguration()), HTTPHeaders::defaultHeaders());
}

TEST(StringEncoding, CharsetNames) {
  EXPECT_EQ(stringEncoding("UTF-8"), StringEncoding::utf8);
  EXPECT_EQ(stringEncoding("ISO-8859-1"), StringEncoding::isoLatin1);
  EXPECT_EQ(stringEncoding("unicode-1-1"), StringEncoding::utf16);
  EXPECT_EQ(stringEncoding("UTF-32LE"), StringEncoding::utf32LittleEndian);
  EXPECT_FALSE(stringEncoding("latin1"));
  EXPECT_FALSE(stringEncoding("utf8"));
}

}  // namespace
