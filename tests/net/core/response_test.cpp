// Response records: transformations and the diagnostic texts.
#include "net/core/response.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/secret_header_names.h"

namespace pneumatic {
namespace {

using platform::URL;
using platform::URLRequest;

std::shared_ptr<const platform::HTTPURLResponse> httpResponse(
    int status, platform::HTTPHeaderFields headers = {}) {
  return std::make_shared<platform::HTTPURLResponse>(*URL::parse("https://e.test/r"), status,
                                                     "HTTP/1.1", std::move(headers));
}

URLRequest postRequest() {
  URLRequest request(*URL::parse("https://user:pw@e.test/api"));
  request.httpMethod = "POST";
  request.allHTTPHeaderFields = {{"Content-Type", "application/json"},
                                 {"Authorization", "AuthToken s3cret"},
                                 {"accept", "*/*"}};
  const std::string body = "\n\n{\"a\":1,\n\"b\":2}\n\n";
  request.httpBody = Bytes(body.begin(), body.end());
  return request;
}

TEST(DataResponse, WithoutRequestOnlyTheResultIsShown) {
  const DataResponse<int> response{std::nullopt, httpResponse(200), Bytes{1}, {}, 0.5, 7};
  EXPECT_EQ(response.debugDescription(), "[Request]: None\n[Result]: success(7)");
  EXPECT_EQ(response.description(), "success(7)");
}

TEST(DataResponse, FullDiagnosticText) {
  platform::URLSessionTaskMetrics metrics;
  metrics.taskInterval.duration = std::chrono::milliseconds(250);
  const std::string reply = "  hello\nworld  ";
  const DataResponse<std::string> response{
      postRequest(),
      httpResponse(404, {{"Set-Cookie", "id=1"}, {"Content-Type", "text/plain"}}),
      Bytes(reply.begin(), reply.end()),
      metrics,
      2.0,
      PNError::explicitlyCancelled()};
  EXPECT_EQ(response.debugDescription(),
            "[Request]: POST https://user:***@e.test/api\n"
            "    [Headers]:\n"
            "        accept: */*\n"
            "        Authorization: ***\n"
            "        Content-Type: application/json\n"
            "    [Body]:\n"
            "        {\"a\":1,\n"
            "        \"b\":2}\n"
            "[Response]:\n"
            "    [Status Code]: 404\n"
            "    [Headers]:\n"
            "        Content-Type: text/plain\n"
            "        Set-Cookie: ***\n"
            "    [Body]:\n"
            "        hello\n"
            "        world\n"
            "[Network Duration]: 0.25s\n"
            "[Serialization Duration]: 2.0s\n"
            "[Result]: failure(Request explicitly cancelled.)");
}

TEST(DataResponse, BodyPrintingRules) {
  const HTTPHeaders text{{"CONTENT-TYPE", "text/plain"}};
  EXPECT_EQ(bodyDescription(Bytes(100000, 'a'), text).substr(0, 14), "[Body]:\n    aa");
  EXPECT_EQ(bodyDescription(Bytes(100001, 'a'), text), "[Body]: 100001 bytes");
  EXPECT_EQ(bodyDescription(Bytes{'x'}, HTTPHeaders{{"Content-Type", "APPLICATION/JSON"}}),
            "[Body]: 1 bytes");
  EXPECT_EQ(bodyDescription(Bytes{'x'}, HTTPHeaders()), "[Body]: 1 bytes");
  EXPECT_EQ(bodyDescription(Bytes{}, text), "[Body]: None");
  EXPECT_EQ(bodyDescription(std::nullopt, text), "[Body]: None");
  EXPECT_EQ(bodyDescription(Bytes{'a', 0xff}, text), "[Body]:\n    a\xEF\xBF\xBD");
  EXPECT_EQ(headersDescription(HTTPHeaders()), "[Headers]: None");
  const DataResponse<int> noResponse{
      URLRequest(*URL::parse("https://e.test")), nullptr, {}, {}, 0, 1};
  EXPECT_NE(noResponse.debugDescription().find("\n[Response]: None\n[Network Duration]: None\n"),
            std::string::npos);
}

TEST(DataResponse, HeaderTextsMaskEverySecretHeaderNameInAnyCase) {
  for (const std::string_view name : platform::kSecretHeaderNames) {
    std::string upper(name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& spelled : {std::string(name), platform::lowercased(name), upper}) {
      const auto text =
          headersDescription(HTTPHeaders{{spelled, "the-value-4802"}, {"X-Plain", "shown"}});
      EXPECT_EQ(text.find("the-value-4802"), std::string::npos) << text;
      EXPECT_NE(text.find(spelled + ": ***"), std::string::npos) << text;
      EXPECT_NE(text.find("X-Plain: shown"), std::string::npos) << text;
    }
  }
}

TEST(DataResponse, Transformations) {
  const DataResponse<int> ok{postRequest(), httpResponse(200), Bytes{1}, {}, 1.5, 2};
  const auto mapped = ok.map([](int v) { return std::to_string(v * 2); });
  EXPECT_EQ(*mapped.value(), "4");
  EXPECT_EQ(mapped.data, ok.data);
  EXPECT_EQ(mapped.serializationDuration, 1.5);

  const DataResponse<int> failed{
      postRequest(), httpResponse(500), {}, {}, 0, PNError::explicitlyCancelled()};
  const auto stillFailed = failed.map([](int v) { return v + 1; });
  EXPECT_TRUE(stillFailed.error()->isExplicitlyCancelledError());
  EXPECT_EQ(stillFailed.response, failed.response);

  const auto thrown = ok.tryMap([](int) -> int { throw PNError::sessionDeinitialized(); });
  ASSERT_TRUE(thrown.error());
  EXPECT_TRUE(thrown.error()->is<PNError>());
  const auto carried = failed.tryMap([](int v) { return v; });
  EXPECT_TRUE(carried.error()->as<PNError>()->isExplicitlyCancelledError());

  int calls = 0;
  const auto untouched = ok.tryMapError([&](const PNError& e) {
    ++calls;
    return e;
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(*untouched.value(), 2);
  const auto renamed =
      failed.mapError([](const PNError&) { return PNError::sessionDeinitialized(); });
  EXPECT_TRUE(renamed.error()->isSessionDeinitializedError());
}

TEST(DownloadResponse, DiagnosticTextHasNoBodyPart) {
  const DownloadResponse<URL> response{postRequest(),
                                       httpResponse(200, {{"Content-Type", "text/plain"}}),
                                       URL::fileURL("/tmp/file.txt"),
                                       Bytes(12, 0),
                                       std::nullopt,
                                       0.125,
                                       URL::fileURL("/tmp/file.txt")};
  const std::string text = response.debugDescription();
  EXPECT_NE(text.find("[Response]:\n    [Status Code]: 200\n    [Headers]:\n        Content-Type: "
                      "text/plain\n[File URL]: /tmp/file.txt\n[Resume Data]: 12 bytes\n[Network "
                      "Duration]: None\n[Serialization Duration]: 0.125s\n[Result]: "
                      "success(file:///tmp/file.txt)"),
            std::string::npos)
      << text;
  const DownloadResponse<int> none{std::nullopt, nullptr, {}, {}, {}, 0, 1};
  EXPECT_EQ(none.debugDescription(), "[Request]: None\n[Result]: success(1)");
}

}  // namespace

}  // namespace pneumatic
