/*
 * Pins the behaviour of the plain HTTP values a session works with: header fields, requests,
 * responses and configurations. Header fields come first because requests and responses both look
 * up their values through the same caseless names. The response tests then follow raw received
 * fields into joined headers and on to the metadata read from them, such as type, length and file
 * name. The configuration test compares storages by identity, since sharing them or not is what
 * sets the kinds apart.
 */
#include <gtest/gtest.h>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace platform {
namespace {

TEST(HTTPHeaderFieldsTest, NamesCompareWithoutCaseAndKeepFirstSpelling) {
  HTTPHeaderFields h;
  h.set("Content-Type", "a");
  // Setting under another spelling replaces the value but leaves the name as first written,
  // whereas add below joins the values with a comma and a space.
  h.set("content-type", "b");
  h.add("X-Multi", "1");
  h.add("x-multi", "2");
  EXPECT_EQ(h.size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Content-Type");
  EXPECT_EQ(h.value("CONTENT-TYPE"), "b");
  EXPECT_EQ(h.value("X-MULTI"), "1, 2");
  h.remove("x-MULTI");
  EXPECT_FALSE(h.contains("X-Multi"));
  // Equality ignores the case of names too: the stored spelling is Content-Type, and the set still
  // equals one written in lower case.
  EXPECT_EQ(h, (HTTPHeaderFields{{"content-type", "b"}}));
}

TEST(URLRequestTest, DefaultsBodyAndValidity) {
  URLRequest r(*URL::parse("http://h/"));
  EXPECT_EQ(r.httpMethod, "GET");
  EXPECT_EQ(r.timeoutInterval, 60.0);
  EXPECT_TRUE(r.httpShouldHandleCookies);
  EXPECT_FALSE(r.httpBody);  // absent differs from empty
  r.httpBody = Bytes{};
  EXPECT_TRUE(r.httpBody && r.httpBody->empty());
  r.setValue("v", "X-A");
  EXPECT_EQ(r.value("x-a"), "v");
  // Setting nullopt removes the field, whatever the spelling, rather than storing an empty value.
  r.setValue(std::nullopt, "x-A");
  EXPECT_FALSE(r.value("X-A"));
  EXPECT_FALSE(r.invalidityReason());

  struct Case {
    std::string method, name, value;
  };
  // Each row breaks one thing: a method that is empty or has a space or line break in it, a name
  // with a space or line break, or a value with CR, LF or NUL. The NUL row passes its length of 3,
  // since a string built from the bare literal would end after the a.
  for (const Case& c : {Case{"GE T", "X", "v"}, Case{"GET\r\n", "X", "v"}, Case{"", "X", "v"},
                        Case{"GET", "X\r\nY", "v"}, Case{"GET", "X", "a\r\nInjected: 1"},
                        Case{"GET", "X", std::string("a\0b", 3)}, Case{"GET", "X", "a\nb"},
                        Case{"GET", "Bad Name", "v"}}) {
    URLRequest bad(*URL::parse("http://h/"));
    bad.httpMethod = c.method;
    bad.setValue(c.value, c.name);
    EXPECT_TRUE(bad.invalidityReason()) << c.method << "|" << c.name;
  }
}

TEST(HTTPURLResponseTest, JoinsRepeatedFieldsAndReadsMetadata) {
  const HTTPURLResponse r(
      *URL::parse("http://h/dir/report.pdf?x=1"), 200, "HTTP/1.1",
      std::vector<HTTPHeaderFields::Field>{{"Content-Type", "Text/HTML; Charset=\"UTF-8\""},
                                           {"Set-Cookie", "a=1"},
                                           {"set-cookie", "b=2"},
                                           {"Content-Length", "1234"}});
  EXPECT_EQ(r.statusCode(), 200);
  EXPECT_EQ(r.value("SET-COOKIE"), "a=1, b=2");
  // The type is cut at the semicolon and lowercased, and the charset loses its quotes as well as
  // its capitals.
  EXPECT_EQ(r.mimeType(), "text/html");
  EXPECT_EQ(r.textEncodingName(), "utf-8");
  EXPECT_EQ(r.expectedContentLength(), 1234);
  // The name is the last segment of the URL's path, without the query. A URL with no such segment
  // gives Unknown, as below.
  EXPECT_EQ(r.suggestedFilename(), "report.pdf");
  const HTTPURLResponse noLength(*URL::parse("http://h/"), 204, "HTTP/1.1", HTTPHeaderFields{});
  // Minus one stands for an unknown length, so that it can't be confused with a body of zero
  // bytes.
  EXPECT_EQ(noLength.expectedContentLength(), -1);
  EXPECT_FALSE(noLength.mimeType());
  EXPECT_EQ(noLength.suggestedFilename(), "Unknown");
}

// Fields handed over (as the transfer does with what it received) make the
// same response as fields copied: repeated names joined in order under the
// first spelling, the metadata read from them.
TEST(HTTPURLResponseTest, FieldsTakenOverMakeTheSameResponseAsCopiedOnes) {
  using Fields = std::vector<HTTPHeaderFields::Field>;
  // The sets cover no fields at all, repeats with other fields between them, a second
  // Content-Type, a length that is not a number, and empty values that still have to be joined.
  const std::vector<Fields> cases = {
      {},
      {{"Content-Type", "text/plain"}, {"Content-Length", "5"}},
      {{"Vary", "a"}, {"X-One", "1"}, {"VARY", "b"}, {"vary", "c"}, {"X-Two", "2"}},
      {{"Set-Cookie", "a=1"},
       {"Content-Type", "Text/HTML; Charset=UTF-8"},
       {"set-cookie", "b=2"},
       {"Content-Type", "image/png"}},
      {{"Content-Length", "x"}, {"X-Empty", ""}, {"x-empty", ""}},
  };
  for (const auto& fields : cases) {
    SCOPED_TRACE(fields.size());
    const URL url = *URL::parse("http://h/f.txt");
    const HTTPURLResponse copied(url, 200, "HTTP/1.1", fields);
    // The copy is what gets moved from, because the original is read again below to build the
    // expected fields.
    Fields handedOver = fields;
    const HTTPURLResponse taken(url, 200, "HTTP/1.1", std::move(handedOver));
    HTTPHeaderFields added;
    for (const auto& [name, value] : fields) added.add(name, value);
    EXPECT_EQ(taken.headerFields().fields(), added.fields());
    EXPECT_EQ(copied.headerFields().fields(), added.fields());
    EXPECT_EQ(taken.mimeType(), copied.mimeType());
    EXPECT_EQ(taken.textEncodingName(), copied.textEncodingName());
    EXPECT_EQ(taken.expectedContentLength(), copied.expectedContentLength());
  }
  // The loop compares the constructors with add, so a mistake shared by all three would pass it.
  // This spells the result out: Vary keeps its first place and spelling and gathers a, b and c in
  // order.
  const HTTPURLResponse joined(
      *URL::parse("http://h/"), 200, "HTTP/1.1",
      Fields{{"Vary", "a"}, {"X-One", "1"}, {"VARY", "b"}, {"vary", "c"}, {"X-Two", "2"}});
  EXPECT_EQ(joined.headerFields().fields(),
            (Fields{{"Vary", "a, b, c"}, {"X-One", "1"}, {"X-Two", "2"}}));
}

TEST(HTTPURLResponseTest, SuggestedFilenameIsAlwaysOneSafeName) {
  struct Case {
    std::string disposition, expected;
  };
  // The extended filename* wins over filename, and its percent escapes are decoded as UTF-8.
  // Directories are cut off at slashes and backslashes: the header's a\\b unquotes to a\b, which
  // leaves b. A name of two dots is dropped in favour of the one from the URL, as when no name is
  // given, and a semicolon inside quotes does not end the name.
  for (const Case& c : {
           Case{"attachment; filename=\"plain.txt\"", "plain.txt"},
           Case{"attachment; filename=bare.bin", "bare.bin"},
           Case{"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=\"x.txt\"",
                "\xe2\x82\xac rates.txt"},
           Case{"attachment; filename=\"../../etc/passwd\"", "passwd"},
           Case{"attachment; filename=\"..\"", "from-url.dat"},
           Case{"attachment; filename=\"a\\\\b\"", "b"},
           Case{"attachment; filename=\"semi;colon.txt\"", "semi;colon.txt"},
           Case{"attachment", "from-url.dat"},
       }) {
    const HTTPURLResponse r(*URL::parse("http://h/p/from-url.dat"), 200, "HTTP/1.1",
                            HTTPHeaderFields{{"Content-Disposition", c.disposition}});
    EXPECT_EQ(r.suggestedFilename(), c.expected) << c.disposition;
  }
}

TEST(HTTPURLResponseTest, LocalizedStatusTexts) {
  EXPECT_EQ(HTTPURLResponse::localizedString(200), "no error");
  EXPECT_EQ(HTTPURLResponse::localizedString(404), "not found");
  // 599 and 299 have no text of their own and fall back to that of their class, 5xx and 2xx.
  EXPECT_EQ(HTTPURLResponse::localizedString(599), "server error");
  EXPECT_EQ(HTTPURLResponse::localizedString(299), "success");
}

TEST(URLSessionConfigurationTest, KindsOfConfiguration) {
  const auto d = URLSessionConfiguration::defaultConfiguration();
  EXPECT_FALSE(d.identifier);
  EXPECT_EQ(d.urlCredentialStorage, URLCredentialStorage::shared());
  EXPECT_EQ(d.httpCookieStorage, HTTPCookieStorage::shared());
  EXPECT_EQ(d.timeoutIntervalForRequest, 60.0);
  // 604800 seconds are seven days, the limit for a whole resource, as against 60 seconds for a
  // request.
  EXPECT_EQ(d.timeoutIntervalForResource, 604800.0);
  const auto e1 = URLSessionConfiguration::ephemeral();
  const auto e2 = URLSessionConfiguration::ephemeral();
  EXPECT_NE(e1.httpCookieStorage, HTTPCookieStorage::shared());
  // Two ephemeral configurations don't share cookies with each other either: each call makes its
  // own storage.
  EXPECT_NE(e1.httpCookieStorage, e2.httpCookieStorage);
  EXPECT_EQ(URLSessionConfiguration::background("bg").identifier, "bg");
}

}  // namespace
}  // namespace platform
