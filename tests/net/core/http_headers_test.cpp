// Header lists: case-insensitive update in place, removal, sorting, texts and
// the default headers.
#include "net/core/http_headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/core/http_method.h"
#include "net/core/pn_info.h"
#include "platform/system/bundle.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"

namespace {

using pneumatic::HTTPHeader;
using pneumatic::HTTPHeaders;
using pneumatic::HTTPMethod;

std::vector<std::string> lines(const HTTPHeaders& headers) {
  std::vector<std::string> out;
  for (const auto& header : headers) out.push_back(header.description());
  return out;
}

TEST(HTTPHeaders, UpdateReplacesInPlaceWithTheNewSpelling) {
  HTTPHeaders headers{{"Accept", "a"}, {"Content-Type", "x"}};
  headers.update("ACCEPT", "b");
  EXPECT_EQ(lines(headers), (std::vector<std::string>{"ACCEPT: b", "Content-Type: x"}));
  headers.add("accept", "c");  // add follows the same rule
  EXPECT_EQ(lines(headers), (std::vector<std::string>{"accept: c", "Content-Type: x"}));
  EXPECT_EQ(HTTPHeaders({{"Accept", "a"}, {"accept", "b"}}).description(), "accept: b");
}

TEST(HTTPHeaders, RemoveLookupAndSubscriptWrites) {
  HTTPHeaders headers{{"Content-Type", "x"}, {"A", "1"}};
  EXPECT_EQ(headers.value("content-type"), "x");
  EXPECT_EQ(headers["CONTENT-TYPE"], "x");
  headers.remove("missing");
  EXPECT_EQ(headers.count(), 2u);
  headers.remove("content-type");
  EXPECT_EQ(lines(headers), (std::vector<std::string>{"A: 1"}));
  headers.set("B", "2");
  headers.set("a", std::nullopt);
  EXPECT_EQ(lines(headers), (std::vector<std::string>{"B: 2"}));
  EXPECT_FALSE(headers.value("A"));
}

TEST(HTTPHeaders, SortingTextsAndEquality) {
  HTTPHeaders headers{{"b", "1"}, {"A", "2"}, {"c", "3"}};
  const HTTPHeaders sorted = headers.sorted();
  EXPECT_EQ(lines(sorted), (std::vector<std::string>{"A: 2", "b: 1", "c: 3"}));
  EXPECT_EQ(lines(headers).front(), "b: 1");  // sorted() leaves the receiver alone
  EXPECT_EQ(HTTPHeaders({{"A", "1"}, {"B", "2"}}).description(), "A: 1\nB: 2");
  EXPECT_EQ(HTTPHeaders().description(), "");
  EXPECT_NE(HTTPHeaders({{"A", "1"}, {"B", "2"}}), HTTPHeaders({{"B", "2"}, {"A", "1"}}));
  EXPECT_NE(HTTPHeaders({{"Accept", "x"}}), HTTPHeaders({{"accept", "x"}}));
  EXPECT_EQ(std::hash<HTTPHeaders>{}(headers), std::hash<HTTPHeaders>{}(HTTPHeaders(headers)));
}

TEST(HTTPHeaders, StandardConstructors) {
  EXPECT_EQ(HTTPHeader::authorization("user", "pass").value, "Basic dXNlcjpwYXNz");
  EXPECT_EQ(HTTPHeader::authorization("user", "").value, "Basic dXNlcjo=");
  EXPECT_EQ(HTTPHeader::authorizationBearer("t0k").value, "Bearer t0k");
  EXPECT_EQ(HTTPHeader::contentType("text/html").description(), "Content-Type: text/html");
  EXPECT_EQ(HTTPHeader::secWebSocketProtocol("chat").name, "Sec-WebSocket-Protocol");
}

TEST(HTTPHeaders, QualityValuesAndDefaults) {
  EXPECT_EQ(pneumatic::qualityEncoded({"a", "b", "c", "d", "e", "f"}),
            "a;q=1.0, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
  EXPECT_EQ(pneumatic::qualityEncoded({}), "");
  EXPECT_EQ(HTTPHeader::defaultAcceptEncoding().value, "br;q=1.0, gzip;q=0.9, deflate;q=0.8");

  auto languages = platform::system::preferredLanguages();
  if (languages.size() > 6) languages.resize(6);
  EXPECT_EQ(HTTPHeader::defaultAcceptLanguage().value, pneumatic::qualityEncoded(languages));

  const auto bundle = platform::system::mainBundle();
  const auto os = platform::system::operatingSystemInfo().version;
  const std::string expected =
      bundle.executableName + "/" +
      (bundle.shortVersion.empty() ? "Unknown" : bundle.shortVersion) + " (" +
      (bundle.identifier.empty() ? "Unknown" : bundle.identifier) +
      "; build:" + (bundle.buildNumber.empty() ? "Unknown" : bundle.buildNumber) + "; Linux " +
      os.toString() + ") Pneumatic/5.9.1";
  EXPECT_EQ(HTTPHeader::defaultUserAgent().value, expected);

  const auto& defaults = HTTPHeaders::defaultHeaders();
  EXPECT_EQ(lines(defaults).size(), 3u);
  EXPECT_EQ(defaults[0].name, "Accept-Encoding");
  EXPECT_EQ(defaults[1].name, "Accept-Language");
  EXPECT_EQ(defaults[2].name, "User-Agent");
  EXPECT_EQ(&HTTPHeaders::defaultHeaders(), &defaults);
  EXPECT_EQ(pneumatic::PNInfo::version, "5.9.1");
}

TEST(HTTPHeaders, UserAgentFormat) {
  EXPECT_EQ(pneumatic::userAgentText("Viewer", "2.1", "viewer-id", "57", "Linux 6.1.0"),
            "Viewer/2.1 (viewer-id; build:57; Linux 6.1.0) Pneumatic/5.9.1");
  EXPECT_EQ(pneumatic::userAgentText("tool", "", "", "", "Linux 6.1.0"),
            "tool/Unknown (Unknown; build:Unknown; Linux 6.1.0) Pneumatic/5.9.1");
  EXPECT_EQ("Linux " + platform::system::parseOperatingSystemVersion("6.1.0-18-amd64").toString(),
            "Linux 6.1.0");
}

TEST(HTTPMethod, RawValuesAreExactAndCaseSensitive) {
  EXPECT_EQ(HTTPMethod::delete_.rawValue, "DELETE");
  EXPECT_EQ(HTTPMethod::query.rawValue, "QUERY");
  EXPECT_NE(HTTPMethod("post"), HTTPMethod::post);
  EXPECT_EQ(HTTPMethod("POST"), HTTPMethod::post);
}

}  // namespace
