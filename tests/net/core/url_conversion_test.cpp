// URL and URL-request conversion and the request extensions.
#include <gtest/gtest.h>

#include "net/core/pn_error.h"
#include "net/core/request_extensions.h"
#include "net/core/string_encoding.h"
#include "net/core/url_convertible.h"

namespace pneumatic {
namespace {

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
}  // namespace pneumatic

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "net/core/dispatch_after.h"
#include "net/core/result_extensions.h"

namespace {

TEST(Utilities, TryMapErrorOnlyTouchesFailures) {
  int calls = 0;
  const platform::Result<int, pneumatic::PNError> ok = 3;
  const auto same = pneumatic::tryMapError(ok, [&](const pneumatic::PNError& e) {
    ++calls;
    return e;
  });
  EXPECT_EQ(*same.success(), 3);
  EXPECT_EQ(calls, 0);
  const platform::Result<int, pneumatic::PNError> failed =
      platform::failure(pneumatic::PNError::explicitlyCancelled());
  const auto thrown =
      pneumatic::tryMapError(failed, [](const pneumatic::PNError&) -> pneumatic::PNError {
        throw pneumatic::PNError::sessionDeinitialized();
      });
  EXPECT_TRUE(thrown.error().as<pneumatic::PNError>()->isSessionDeinitializedError());
}

TEST(Utilities, AfterWithZeroDelayRunsLaterOnTheQueue) {
  const auto queue = platform::dispatch::Queue::makeSerial("org.pneumatic.test.after");
  // Shared with the work: a wait that gives up leaves it to run later.
  struct Run {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
    bool onQueue = false;
  };
  const auto run = std::make_shared<Run>();
  pneumatic::after(queue, 0, [run, queue] {
    std::lock_guard lock(run->mutex);
    run->onQueue = queue->isCurrent();
    run->ran = true;
    run->changed.notify_all();
  });
  std::unique_lock lock(run->mutex);
  EXPECT_TRUE(run->changed.wait_for(lock, std::chrono::seconds(10), [&] { return run->ran; }));
  EXPECT_TRUE(run->onQueue);
}

}  // namespace
