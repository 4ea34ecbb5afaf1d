// Redirects and response caching through a session against httpbin: the
// ready-made Redirector and ResponseCacher, set on the session or on one
// request (the request's wins), and what ends up in the platform's URL cache.
#include <gtest/gtest.h>

#include "net/features/redirector.h"
#include "net/features/response_cacher.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using Reply = DataResponse<SharedBytes>;

// The target is a relative path, so the redirect leads to /get on the same host. That page answers
// 200 without redirecting again, which gives one redirect per request.
constexpr std::string_view kRedirect = "/redirect-to?url=/get&status_code=302";

// Sends the request to /anything instead, with a header that httpbin echoes.
std::shared_ptr<Redirector> rewritingRedirector() {
  return Redirector::modify(
      [](const auto&, const platform::URLRequest& proposed, const auto& response) {
        EXPECT_EQ(response->statusCode(), 302);
        platform::URLRequest changed = proposed;
        auto url = proposed.url->absoluteString();
        // rfind takes the last /get in the address and 4 is its length, so a proposed address
        // ending in /get ends in /anything/rewritten afterwards. Were /get absent, rfind would
        // return npos and replace would throw std::out_of_range.
        url.replace(url.rfind("/get"), 4, "/anything/rewritten");
        changed.url = platform::URL::parse(url);
        changed.setValue("yes", "X-Rewritten");
        // A filled optional is the request to follow; an empty one stops the redirect, as the row
        // with modify answering none shows.
        return std::optional<platform::URLRequest>(changed);
      });
}

enum class Outcome { followed, stopped, rewritten };

// Status and final path are checked together: a stopped redirect keeps 302 and /redirect-to, while
// a followed and a rewritten one both give 200 and differ in the path. The ASSERT returns from
// this helper, not from the calling test.
void expectOutcome(const Reply& reply, Outcome outcome) {
  ASSERT_TRUE(reply.response);
  switch (outcome) {
    case Outcome::followed:
      EXPECT_EQ(reply.response->statusCode(), 200);
      EXPECT_EQ(reply.response->url().path(), "/get");
      break;
    case Outcome::stopped:
      EXPECT_EQ(reply.response->statusCode(), 302);
      EXPECT_EQ(reply.response->url().path(), "/redirect-to");
      break;
    case Outcome::rewritten: {
      EXPECT_EQ(reply.response->statusCode(), 200);
      EXPECT_EQ(reply.response->url().path(), "/anything/rewritten");
      const auto echoed = jsonOf(reply.data);
      // The echo shows that the changed request itself was sent, headers included, and not just
      // its address.
      EXPECT_EQ(echoed["headers"]["X-Rewritten"], "yes");
      break;
    }
  }
}

class RedirectCacheTest : public SessionTest {
 protected:
  // One request to `path`, with its own redirect handler when given. The
  // handler holds its slot itself: after a timeout it may still come.
  Reply send(Session& session, std::string_view path,
             std::shared_ptr<RedirectHandler> own = nullptr,
             std::shared_ptr<CachedResponseHandler> ownCacher = nullptr) {
    const auto reply = std::make_shared<std::optional<Reply>>();
    auto request = session.request(url(path));
    // Both handlers go on before response(), because with the default options the first response
    // handler starts the request. A null one is not passed on, which leaves the session's handler
    // in charge.
    if (own) request->redirect(own);
    if (ownCacher) request->cacheResponse(ownCacher);
    request->response([reply](const Reply& r) { *reply = r; });
    // gtest's ASSERT macros need a void function, so a timeout is recorded with EXPECT and the
    // code goes on.
    EXPECT_TRUE(waitFor([&] { return reply->has_value(); }));
    settle(session);
    return reply->value();  // throws, failing the test, when no reply came
  }
};

TEST_F(RedirectCacheTest, RedirectsFollowStopOrAreRewrittenPerSessionAndPerRequest) {
  struct Case {
    std::string label;
    std::shared_ptr<RedirectHandler> sessionHandler;
    std::shared_ptr<RedirectHandler> requestHandler;
    Outcome outcome;
  };
  // After the plain case come rows with a session handler alone, rows with a request handler
  // alone, and rows with both giving opposite answers, where the outcome has to be the request's.
  const std::vector<Case> cases = {
      {"no handler follows", nullptr, nullptr, Outcome::followed},
      {"session follows", Redirector::follow(), nullptr, Outcome::followed},
      {"session refuses", Redirector::doNotFollow(), nullptr, Outcome::stopped},
      {"session rewrites", rewritingRedirector(), nullptr, Outcome::rewritten},
      {"session modify answering none",
       Redirector::modify([](const auto&, const auto&, const auto&) {
         return std::optional<platform::URLRequest>();
       }),
       nullptr, Outcome::stopped},
      {"request follows", nullptr, Redirector::follow(), Outcome::followed},
      {"request refuses", nullptr, Redirector::doNotFollow(), Outcome::stopped},
      {"request rewrites", nullptr, rewritingRedirector(), Outcome::rewritten},
      {"request refuses where the session follows", Redirector::follow(), Redirector::doNotFollow(),
       Outcome::stopped},
      {"request follows where the session refuses", Redirector::doNotFollow(), Redirector::follow(),
       Outcome::followed},
      {"request rewrites where the session refuses", Redirector::doNotFollow(),
       rewritingRedirector(), Outcome::rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SessionOptions options;
    options.redirectHandler = c.sessionHandler;
    const auto session = makeSession(options);
    expectOutcome(send(*session, kRedirect, c.requestHandler), c.outcome);
  }
}

TEST_F(RedirectCacheTest, TheSessionsRewritingHandlerServesEveryRequestOfTheSession) {
  // Declared before the session, so it is destroyed after it; the handler holds a reference to it.
  int asked = 0;
  SessionOptions options;
  options.redirectHandler =
      Redirector::modify([&](const auto&, const platform::URLRequest& proposed, const auto&) {
        ++asked;  // the delegate queue is serial: no two answers at once
        return std::optional<platform::URLRequest>(proposed);
      });
  const auto session = makeSession(options);
  // The handler passes the proposal on unchanged, so both requests end at /get. One redirect per
  // request makes two calls; a handler dropped after its first use would leave asked at 1.
  for (int i = 0; i < 2; ++i) expectOutcome(send(*session, kRedirect), Outcome::followed);
  EXPECT_EQ(asked, 2);
}

// A session whose configuration carries a cache of its own.
class CachingSession {
 public:
  CachingSession(std::shared_ptr<CachedResponseHandler> handler,
                 std::shared_ptr<EventMonitor> monitor) {
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    // The session and the test share this one cache object, so the test can look up afterwards
    // what the session stored. Its member initializer has already run when the constructor body
    // starts.
    configuration.urlCache = cache;
    SessionOptions options;
    options.cachedResponseHandler = std::move(handler);
    options.eventMonitors.push_back(std::move(monitor));
    session = Session::make(configuration, options);
  }
  std::shared_ptr<platform::URLCache> cache = std::make_shared<platform::URLCache>();
  std::shared_ptr<Session> session;
};

TEST_F(RedirectCacheTest, CachedResponsesAreStoredRefusedOrRewritten) {
  // httpbin marks this reply as cacheable for 60 seconds. A reply that forbids caching would leave
  // the cache empty even in the rows that expect an entry.
  const std::string path = "/cache/60";
  const std::string rewrittenBody = R"({"rewritten": true})";
  const auto rewriting =
      ResponseCacher::modify([&](const auto&, const platform::CachedURLResponse& proposed) {
        platform::CachedURLResponse changed = proposed;
        changed.data = bytesOf(rewrittenBody);
        return std::optional<platform::CachedURLResponse>(changed);
      });
  enum class Stored { original, nothing, rewritten };
  struct Case {
    std::string label;
    std::shared_ptr<CachedResponseHandler> sessionHandler;
    std::shared_ptr<CachedResponseHandler> requestHandler;
    Stored stored;
  };
  const std::vector<Case> cases = {
      {"no handler stores", nullptr, nullptr, Stored::original},
      {"session caches", ResponseCacher::cache(), nullptr, Stored::original},
      {"session refuses", ResponseCacher::doNotCache(), nullptr, Stored::nothing},
      {"session rewrites", rewriting, nullptr, Stored::rewritten},
      {"request refuses where the session caches", ResponseCacher::cache(),
       ResponseCacher::doNotCache(), Stored::nothing},
      {"request caches where the session refuses", ResponseCacher::doNotCache(),
       ResponseCacher::cache(), Stored::original},
      {"request rewrites where the session refuses", ResponseCacher::doNotCache(), rewriting,
       Stored::rewritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new session with an empty cache for each row keeps an entry from one row from answering
    // the request or the lookup of the next.
    CachingSession caching(c.sessionHandler, monitor_);
    const auto reply = send(*caching.session, path, nullptr, c.requestHandler);
    ASSERT_TRUE(reply.response);
    ASSERT_EQ(reply.response->statusCode(), 200);
    ASSERT_TRUE(reply.data);
    // What the caller received is the server's reply, whatever was stored.
    EXPECT_NE(textOf(*reply.data), rewrittenBody);

    // The lookup uses a fresh request for the same address; a missing entry comes back as an empty
    // optional.
    const auto stored =
        caching.cache->cachedResponse(platform::URLRequest(*platform::URL::parse(url(path))));
    switch (c.stored) {
      case Stored::original:
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->data, *reply.data);
        ASSERT_TRUE(stored->response);
        EXPECT_EQ(stored->response->url().path(), path);
        break;
      case Stored::nothing:
        EXPECT_FALSE(stored.has_value());
        // Zero usage also rules out an entry in memory under another request, which the lookup
        // above would miss.
        EXPECT_EQ(caching.cache->currentMemoryUsage(), 0u);
        break;
      case Stored::rewritten:
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(textOf(stored->data), rewrittenBody);
        break;
    }
  }
}

}  // namespace
}  // namespace pneumatic::test
