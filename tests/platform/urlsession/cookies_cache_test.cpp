/*
 * Checks the rules for what a client remembers between HTTP exchanges: cookies, credentials and
 * cached responses. Cookies are tried first as single values, parsed from a field against the URL
 * that sent it and matched against other URLs, and then through a storage that replaces, expires
 * and orders them. The credential and cache tests store under one key and look up under near
 * variants of it, to pin which differences count. Each test builds its own storage or cache, so no
 * state passes between tests.
 */
#include <gtest/gtest.h>

#include "platform/urlsession/cookies.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/url_cache.h"

namespace platform {
namespace {

TEST(HTTPCookieTest, ParsesAttributesAndRefusesForeignDomains) {
  const auto url = *URL::parse("https://www.shop.example/cart/view");
  const auto c =
      HTTPCookie::parse("sid=abc; Domain=shop.example; Path=/; Secure; HttpOnly; Max-Age=60", url);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "sid");
  // The attribute came without a leading dot and gains one here. Such a cookie also goes to
  // sibling hosts like api.shop.example, unlike the one without a Domain below.
  EXPECT_EQ(c->domain, ".shop.example");
  EXPECT_TRUE(c->isSecure);
  EXPECT_TRUE(c->isHTTPOnly);
  EXPECT_FALSE(c->isSessionOnly());
  EXPECT_TRUE(c->matches(*URL::parse("https://api.shop.example/x")));
  EXPECT_FALSE(c->matches(*URL::parse("http://api.shop.example/x")));  // secure
  // The cookie's domain has to end the host name. Here shop.example stands at the front, so there
  // is no match.
  EXPECT_FALSE(c->matches(*URL::parse("https://shop.example.evil/x")));
  EXPECT_FALSE(HTTPCookie::parse("a=1; Domain=other.example", url));
  EXPECT_FALSE(HTTPCookie::parse("a=1; Domain=example", url));  // a whole top-level domain
  EXPECT_FALSE(HTTPCookie::parse("novalue", url));
  const auto hostOnly = HTTPCookie::parse("h=1", url);
  ASSERT_TRUE(hostOnly);
  // Without a Path attribute the default is the URL's path up to its last slash, so /cart/view
  // gives /cart.
  EXPECT_EQ(hostOnly->path, "/cart");
  EXPECT_FALSE(hostOnly->matches(*URL::parse("https://api.shop.example/cart")));
  EXPECT_TRUE(hostOnly->matches(*URL::parse("https://www.shop.example/cart/x")));
  // A path matches at a segment boundary: /cart covers /cart/x, while /cartx merely begins with
  // the same letters.
  EXPECT_FALSE(hostOnly->matches(*URL::parse("https://www.shop.example/cartx")));
}

TEST(HTTPCookieTest, ExtremeLifetimesAreClampedAndCookiesWithoutDomainOrPathAreSafe) {
  const auto url = *URL::parse("https://www.shop.example/cart/view");
  const auto now = std::chrono::system_clock::now();
  // Fifty years serves as a floor: a lifetime that overflowed and wrapped round would land before
  // it, a clamped one lands after.
  const auto inFifty = now + std::chrono::hours(24 * 365 * 50);
  for (const char* field : {"a=1; Max-Age=65399825894", "a=1; Max-Age=9223372036854775807",
                            "a=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"}) {
    const auto c = HTTPCookie::parse(field, url);
    ASSERT_TRUE(c) << field;
    ASSERT_TRUE(c->expiresDate) << field;
    EXPECT_GT(*c->expiresDate, inFifty) << field;
  }
  // Zero and negative ages still yield a cookie, one already expired. The storage relies on this
  // to delete a stored cookie.
  for (const char* field : {"a=1; Max-Age=-9223372036854775808", "a=1; Max-Age=0"}) {
    const auto c = HTTPCookie::parse(field, url);
    ASSERT_TRUE(c) << field;
    EXPECT_LE(*c->expiresDate, std::chrono::system_clock::now()) << field;
  }
  // A date within range is kept exactly.
  const auto dated = HTTPCookie::parse("a=1; Expires=Wed, 09 Jun 2021 10:18:14 GMT", url);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*dated->expiresDate), 1623233894);

  HTTPCookie bare;
  bare.name = "n";
  bare.value = "v";
  bare.path.clear();
  EXPECT_FALSE(bare.matches(url));  // no domain: matches nothing
  bare.domain = "www.shop.example";
  EXPECT_TRUE(bare.matches(url));  // no path: the root
}

TEST(HTTPCookieStorageTest, StoresReplacesExpiresAndBuildsTheHeader) {
  HTTPCookieStorage storage;
  const auto url = *URL::parse("http://h.example/a/b");
  storage.setCookies(
      {"a=1; Path=/", "b=2; Path=/a", "gone=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, url,
      std::nullopt);
  // The expired cookie is not stored, and the longer path goes first: b with /a comes before a
  // with /, although a was set earlier.
  EXPECT_EQ(HTTPCookieStorage::requestHeaderValue(storage.cookies(url)), "b=2; a=1");
  // Same name, domain and path as the stored a, so the value is replaced and the count stays at
  // two.
  storage.setCookies({"a=3; Path=/"}, url, std::nullopt);
  EXPECT_EQ(storage.cookies().size(), 2u);
  storage.setCookies({"a=3; Path=/; Max-Age=0"}, url, std::nullopt);
  EXPECT_EQ(HTTPCookieStorage::requestHeaderValue(storage.cookies(url)), "b=2");
  // The policy applies to later calls: c is turned away, while the b stored before stays and makes
  // the count one.
  storage.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::never);
  storage.setCookies({"c=1"}, url, std::nullopt);
  EXPECT_EQ(storage.cookies().size(), 1u);
  // No cookies give no value at all, so a caller can leave the header out instead of sending an
  // empty one.
  EXPECT_FALSE(HTTPCookieStorage::requestHeaderValue({}));
}

TEST(URLCredentialStorageTest, DefaultCredentialPerSpace) {
  URLCredentialStorage storage;
  const URLProtectionSpace space("h.example", 443, "https", "realm",
                                 std::string(AuthenticationMethod::httpBasic));
  // The host differs in case as well, but case is ignored, as the lookup with H.Example shows. The
  // realm alone causes the miss.
  const URLProtectionSpace otherRealm("H.EXAMPLE", 443, "https", "other",
                                      std::string(AuthenticationMethod::httpBasic));
  EXPECT_FALSE(storage.defaultCredential(space));
  storage.setDefaultCredential(
      URLCredential::withUser("u", "p", URLCredentialPersistence::forSession), space);
  ASSERT_TRUE(storage.defaultCredential(space));
  EXPECT_EQ(storage.defaultCredential(space)->user(), "u");
  EXPECT_FALSE(storage.defaultCredential(otherRealm));
  const URLProtectionSpace sameSpaceOtherCase("H.Example", 443, "https", "realm",
                                              std::string(AuthenticationMethod::httpBasic));
  EXPECT_TRUE(storage.defaultCredential(sameSpaceOtherCase));
  // A credential with persistence none is not kept, so the space still holds just the one for u.
  storage.setCredential(URLCredential::withUser("n", "p", URLCredentialPersistence::none), space);
  EXPECT_EQ(storage.credentials(space).size(), 1u);
}

TEST(URLCacheTest, StoresGETResponsesAndJudgesFreshness) {
  URLCache cache(1024 * 1024);
  // The fragment is not part of the cache key: the response stored under this request is found
  // below by a URL without it.
  URLRequest get(*URL::parse("http://h/x#frag"));
  auto fresh = std::make_shared<HTTPURLResponse>(*URL::parse("http://h/x"), 200, "HTTP/1.1",
                                                 HTTPHeaderFields{{"Cache-Control", "max-age=60"}});
  EXPECT_TRUE(URLCache::isStorable(get, *fresh));
  cache.storeCachedResponse({fresh, Bytes{1, 2}}, get);
  const auto hit = cache.cachedResponse(URLRequest(*URL::parse("http://h/x")));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(URLCache::isFresh(*hit));
  EXPECT_EQ(cache.currentMemoryUsage(), 2u);

  URLRequest post = get;
  post.httpMethod = "POST";
  EXPECT_FALSE(URLCache::isStorable(post, *fresh));
  // The URL has an entry, but the method keeps a POST from being answered with it.
  EXPECT_FALSE(cache.cachedResponse(post));
  const HTTPURLResponse noStore(*URL::parse("http://h/x"), 200, "HTTP/1.1",
                                HTTPHeaderFields{{"Cache-Control", "no-store"}});
  EXPECT_FALSE(URLCache::isStorable(get, noStore));
  auto stale = std::make_shared<HTTPURLResponse>(*URL::parse("http://h/x"), 200, "HTTP/1.1",
                                                 HTTPHeaderFields{});
  // With neither a lifetime nor any other header to judge by, a response counts as not fresh.
  EXPECT_FALSE(URLCache::isFresh({stale, {}}));
  cache.removeAllCachedResponses();
  EXPECT_FALSE(cache.cachedResponse(get));
}

}  // namespace
}  // namespace platform
