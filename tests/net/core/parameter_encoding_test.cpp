// Parameter encoders (typed) and encodings (dictionaries): query or body as the
// method and destination say, content types, escaping, arrays, booleans, errors.
#include "net/core/parameter_encoding.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../support/python_query.h"
#include "net/core/parameter_encoder.h"
#include "net/core/pn_error.h"
#include "net/core/request_extensions.h"

namespace pneumatic {
namespace {

using platform::URL;
using platform::URLRequest;
using platform::Value;

URLRequest request(const std::string& url, const std::string& method) {
  URLRequest r(*URL::parse(url));
  r.httpMethod = method;
  return r;
}
std::string body(const URLRequest& r) {
  return r.httpBody ? std::string(r.httpBody->begin(), r.httpBody->end()) : "<none>";
}
std::string query(const URLRequest& r) {
  return r.url->query().value_or("<none>");
}

const std::map<std::string, std::string> kB2{{"b", "2"}};

TEST(URLEncodedFormParameterEncoder, QueryOrBodyByMethodAndDestination) {
  const auto encoder = URLEncodedFormParameterEncoder::defaultEncoder();
  const auto get = encoder->encode(kB2, request("https://e.test/p?a=1", "GET"));
  EXPECT_EQ(query(get), "a=1&b=2");
  EXPECT_FALSE(headers(get).value("Content-Type"));
  EXPECT_EQ(body(get), "<none>");
  EXPECT_EQ(query(encoder->encode(kB2, request("https://e.test/p?", "DELETE"))), "&b=2");
  EXPECT_EQ(query(encoder->encode(std::map<std::string, std::string>{},
                                  request("https://e.test/p", "GET"))),
            "<none>");

  const auto post = encoder->encode(kB2, request("https://e.test/p", "POST"));
  EXPECT_EQ(body(post), "b=2");
  EXPECT_EQ(headers(post).value("Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  auto typed = request("https://e.test/p", "get");  // lower case is not GET: body
  setHeaders(typed, HTTPHeaders{{"content-type", "text/custom"}});
  const auto lower = encoder->encode(kB2, typed);
  EXPECT_EQ(body(lower), "b=2");
  EXPECT_EQ(headers(lower).value("Content-Type"), "text/custom");

  using D = URLEncodedFormParameterEncoder::Destination;
  EXPECT_EQ(query(URLEncodedFormParameterEncoder({}, D::queryString)
                      .encode(kB2, request("https://e.test/p", "POST"))),
            "b=2");
  EXPECT_EQ(body(URLEncodedFormParameterEncoder({}, D::httpBody)
                     .encode(kB2, request("https://e.test/p", "GET"))),
            "b=2");
}

TEST(URLEncodedFormParameterEncoder, AbsentParametersAndMissingParts) {
  const auto encoder = URLEncodedFormParameterEncoder::defaultEncoder();
  URLRequest bare;
  bare.httpMethod = "";
  EXPECT_EQ(encoder->encode(std::optional<std::map<std::string, int>>(), bare), bare);
  try {
    encoder->encode(kB2, bare);
    FAIL();
  } catch (const PNError& error) {
    EXPECT_EQ(error.errorDescription(), "Encoding failed due to a missing request component: url");
  }
  try {
    encoder->encode(kB2, request("https://e.test", ""));
    FAIL();
  } catch (const PNError& error) {
    EXPECT_EQ(error.errorDescription(),
              "Encoding failed due to a missing request component: httpMethod(rawValue: \"nil\")");
  }
  try {
    encoder->encode(std::vector<int>{1}, request("https://e.test", "GET"));
    FAIL();
  } catch (const PNError& error) {
    EXPECT_TRUE(error.isParameterEncoderError());
    EXPECT_TRUE(error.underlyingError()->is<URLEncodedFormEncoder::Error>());
  }
}

TEST(JSONParameterEncoder, WritesJSONBodyForAnyMethod) {
  const auto get = JSONParameterEncoder::defaultEncoder()->encode(
      std::map<std::string, std::string>{{"access_token", "t/1"}},
      request("https://e.test", "GET"));
  EXPECT_EQ(body(get), R"({"access_token":"t\/1"})");
  EXPECT_EQ(headers(get).value("Content-Type"), "application/json");
  const auto sorted = JSONParameterEncoder::sortedKeys()->encode(
      std::map<std::string, int>{{"b", 1}, {"a", 2}}, request("https://e.test", "POST"));
  EXPECT_EQ(body(sorted), R"({"a":2,"b":1})");
  try {
    JSONParameterEncoder::defaultEncoder()->encode(std::vector<double>{NAN},
                                                   request("https://e.test", "POST"));
    FAIL();
  } catch (const PNError& error) {
    EXPECT_TRUE(error.isParameterEncodingError());
    EXPECT_EQ(error.errorDescription().rfind("JSON could not be encoded because of error:\n", 0),
              0u);
  }
}

Parameters params(std::initializer_list<Parameters::Entry> entries) {
  return Parameters(entries);
}

TEST(URLEncoding, QueryTexts) {
  const URLEncoding encoding;
  EXPECT_EQ(encoding.query(params({{"b", 2}, {"a", 1}})), "a=1&b=2");
  EXPECT_EQ(encoding.query(params({{"a b&c", "x"}})), "a%20b%26c=x");
  const Parameters ids = params({{"ids", Value::array({1, 2})}});
  using AE = URLEncoding::ArrayEncoding;
  EXPECT_EQ(encoding.query(ids), "ids%5B%5D=1&ids%5B%5D=2");
  EXPECT_EQ(URLEncoding({}, AE::noBrackets()).query(ids), "ids=1&ids=2");
  EXPECT_EQ(URLEncoding({}, AE::indexInBrackets()).query(ids), "ids%5B0%5D=1&ids%5B1%5D=2");
  EXPECT_EQ(encoding.query(params({{"user", Value::dictionary({{"name", "n"}})}})),
            "user%5Bname%5D=n");
  EXPECT_EQ(encoding.query(params({{"f", true}})), "f=1");
  EXPECT_EQ(URLEncoding({}, {}, URLEncoding::BoolEncoding::literal).query(params({{"f", false}})),
            "f=false");
  EXPECT_EQ(encoding.query(params({{"n", 3.5}, {"m", -4}})), "m=-4&n=3.5");
  EXPECT_EQ(URLEncoding::escape("\xff/?~"), "%FF/?~");
}

TEST(URLEncoding, Destinations) {
  const URLEncoding encoding;
  EXPECT_EQ(query(encoding.encode(request("https://e.test/?x=1", "GET"), params({{"y", 2}}))),
            "x=1&y=2");
  EXPECT_EQ(query(encoding.encode(request("https://e.test/?", "GET"), params({{"y", 2}}))), "&y=2");
  EXPECT_EQ(encoding.encode(request("https://e.test/p", "GET"), Parameters{}).url->absoluteString(),
            "https://e.test/p");
  const auto post = encoding.encode(request("https://e.test/p", "POST"), Parameters{});
  EXPECT_EQ(body(post), "");
  EXPECT_EQ(headers(post).value("Content-Type"),
            "application/x-www-form-urlencoded; charset=utf-8");
  const auto noMethod =
      URLEncoding::queryString().encode(request("https://e.test", ""), params({{"a", 1}}));
  EXPECT_EQ(body(noMethod), "a=1");

  URLRequest noURL;
  noURL.httpMethod = "GET";
  try {
    encoding.encode(noURL, params({{"a", 1}}));
    FAIL();
  } catch (const PNError& error) {
    EXPECT_EQ(error.errorDescription(), "URL request to encode was missing a URL");
  }
  noURL.httpMethod = "POST";
  EXPECT_EQ(body(encoding.encode(noURL, params({{"a", 1}}))), "a=1");
}

TEST(JSONEncoding, BodiesAndInvalidObjects) {
  auto typed = request("https://e.test", "GET");
  setHeaders(typed, HTTPHeaders{{"Content-Type", "text/plain"}});
  const auto encoded = JSONEncoding().encode(typed, params({{"z", 1}, {"a", "x"}}));
  EXPECT_EQ(body(encoded), R"({"z":1,"a":"x"})");
  EXPECT_EQ(headers(encoded).value("Content-Type"), "text/plain");
  EXPECT_EQ(body(JSONEncoding({false, true}).encode(typed, params({{"z", 1}, {"a", "x"}}))),
            R"({"a":"x","z":1})");

  try {
    JSONEncoding().encode(typed, params({{"d", Value(platform::Value::Bytes{1})}}));
    FAIL();
  } catch (const PNError& error) {
    EXPECT_TRUE(error.underlyingError()->is<JSONEncoding::Error>());
    EXPECT_EQ(error.errorDescription(),
              "JSON could not be encoded because of error:\nInvalid JSON object provided for "
              "parameter or object encoding. This is most likely due to a value which can't be "
              "represented in Objective-C.");
  }
  EXPECT_THROW(JSONEncoding().encodeJSONObject(typed, Value("text")), PNError);
  EXPECT_EQ(body(JSONEncoding().encodeJSONObject(typed, Value::array({1, "a"}))), R"([1,"a"])");
}

TEST(URLEncoding, QueriesRoundTripThroughPythonsParser) {
  const Parameters parameters = params({{"q", "a b&c=d+e#f"},
                                        {"unicode", "\xc3\xa9\xe2\x82\xac"},
                                        {"list", Value::array({"x", "y"})},
                                        {"empty", ""}});
  const auto encoded = URLEncoding().encode(request("https://e.test/s", "GET"), parameters);
  const auto pairs = test::parseQslWithPython(*encoded.url->query());
  const test::QueryPairs expected = {{"empty", ""},
                                     {"list[]", "x"},
                                     {"list[]", "y"},
                                     {"q", "a b&c=d+e#f"},
                                     {"unicode", "\xc3\xa9\xe2\x82\xac"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace

}  // namespace pneumatic
