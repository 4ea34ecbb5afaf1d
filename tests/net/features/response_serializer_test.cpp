// Response serializers on values made in the test: the empty-body rule,
// errors passed through, text encodings, JSON, decoding, preprocessors and
// the download forms reading files.
#include "net/features/response_serializer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace pneumatic {
namespace {

using Kind = PNError::ResponseSerializationFailureReason::Kind;

// Without `contentType` the response has no Content-Type header at all, which is how the tests get
// a body with no announced charset.
HTTPResponseRef responseWith(int status, std::optional<std::string> contentType = std::nullopt) {
  platform::HTTPHeaderFields fields;
  if (contentType) fields.set("Content-Type", *contentType);
  return std::make_shared<const platform::HTTPURLResponse>(
      *platform::URL::parse("https://example.invalid/x"), status, "HTTP/1.1", fields);
}

// The method is stored exactly as given, without changing its case; the lower-case "head" check
// depends on that.
platform::URLRequest requestWith(std::string method) {
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/x"));
  request.httpMethod = std::move(method);
  return request;
}

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Runs `serialize` and returns the kind of serialization failure it threw. If it throws nothing,
// or a PNError without a serialization reason, the test is marked as failed before the fallback
// kind is returned, so the fallback cannot hide a missing error. Exceptions of other types are not
// caught here.
template <class F>
PNError::ResponseSerializationFailureReason::Kind serializationFailureOf(F&& serialize) {
  try {
    serialize();
  } catch (const PNError& error) {
    if (const auto* reason = error.responseSerializationReason()) return reason->kind;
    ADD_FAILURE() << error.errorDescription();
  }
  ADD_FAILURE() << "no error";
  return Kind::customSerializationFailed;
}

// A minimal decodable type: it needs a string under "name" and, unlike Empty, has no value to
// stand for an empty body.
struct Named {
  std::string name;
  static Named decode(platform::coding::Decoder& decoder) {
    return Named{decoder.container().decode<std::string>("name")};
  }
};

TEST(ResponseSerializers, EmptyBodiesAreAcceptedOnlyForEmptyCodesAndMethods) {
  const DataResponseSerializer data;
  // Either condition is enough for an empty body: here the code 204 allows it although the method
  // is POST, and below HEAD allows it although the code is 200. A missing body and a zero-length
  // one are treated alike.
  EXPECT_TRUE(
      data.serialize(requestWith("POST"), responseWith(204), std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(
      data.serialize(requestWith("HEAD"), responseWith(200), Bytes{}, std::nullopt).empty());
  // Methods are compared with case, so "head" does not count as HEAD and the empty body is
  // refused.
  EXPECT_EQ(serializationFailureOf([&] {
              data.serialize(requestWith("head"), responseWith(200), Bytes{}, std::nullopt);
            }),
            Kind::inputDataNilOrZeroLength);
  // With neither a request nor a response there is nothing that could allow an empty body, so it
  // is an error.
  EXPECT_EQ(serializationFailureOf(
                [&] { data.serialize(std::nullopt, nullptr, std::nullopt, std::nullopt); }),
            Kind::inputDataNilOrZeroLength);
  // A 204 that carries a body is serialized like any other.
  EXPECT_EQ(data.serialize(requestWith("GET"), responseWith(204), bytes("x"), std::nullopt),
            bytes("x"));

  // When an empty body is allowed, each serializer returns its own empty value: an empty string
  // here, JSON null and an Empty object below.
  EXPECT_EQ(StringResponseSerializer().serialize(requestWith("GET"), responseWith(205),
                                                 std::nullopt, std::nullopt),
            "");
  EXPECT_TRUE(JSONResponseSerializer()
                  .serialize(requestWith("GET"), responseWith(204), std::nullopt, std::nullopt)
                  .is_null());
  EXPECT_EQ(DecodableResponseSerializer<Empty>().serialize(requestWith("GET"), responseWith(204),
                                                           std::nullopt, std::nullopt),
            Empty{});
  // The 204 allows the empty body, but Named has no empty value to return. The failure is
  // therefore invalidEmptyResponse, carrying the type's name, and not inputDataNilOrZeroLength.
  try {
    DecodableResponseSerializer<Named>().serialize(requestWith("GET"), responseWith(204),
                                                   std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const PNError& error) {
    EXPECT_EQ(error.responseSerializationReason()->kind, Kind::invalidEmptyResponse);
    EXPECT_EQ(error.responseSerializationReason()->type, "Named");
  }
}

TEST(ResponseSerializers, TheRequestsErrorWinsOverTheBody) {
  // The body "{}" is valid JSON and would serialize, so the exception can only come from the error
  // passed in.
  const platform::Error given = PNError::explicitlyCancelled();
  try {
    JSONResponseSerializer().serialize(requestWith("GET"), responseWith(200), bytes("{}"), given);
    ADD_FAILURE();
  } catch (const PNError& error) {
    EXPECT_TRUE(error.isExplicitlyCancelledError());
  }
}

TEST(ResponseSerializers, TextUsesTheGivenThenTheAnnouncedEncodingElseLatin1) {
  // The same word in two encodings: the last letter is the single byte E9 in Latin-1 and the pair
  // C3 A9 in UTF-8. Results are UTF-8 strings, so both inputs must give the same text.
  const Bytes latin1{'c', 'a', 'f', 0xE9};
  const Bytes utf8{'c', 'a', 'f', 0xC3, 0xA9};
  const StringResponseSerializer plain;
  EXPECT_EQ(plain.serialize(std::nullopt, responseWith(200, "text/plain"), latin1, std::nullopt),
            "caf\xC3\xA9");
  EXPECT_EQ(plain.serialize(std::nullopt, responseWith(200, "text/plain; charset=UTF-8"), utf8,
                            std::nullopt),
            "caf\xC3\xA9");
  // A charset name that is not recognized is no error; the text is read as Latin-1, as if none had
  // been announced.
  EXPECT_EQ(plain.serialize(std::nullopt, responseWith(200, "text/plain; charset=klingon"), latin1,
                            std::nullopt),
            "caf\xC3\xA9");
  // The encoding given to the constructor wins over the header. Read as UTF-16 the four bytes are
  // "hi"; read as the announced UTF-8 they would be four characters, two of them NUL.
  EXPECT_EQ(StringResponseSerializer(nullptr, StringEncoding::utf16LittleEndian)
                .serialize(std::nullopt, responseWith(200, "text/plain; charset=utf-8"),
                           Bytes{'h', 0, 'i', 0}, std::nullopt),
            "hi");
  // In UTF-8 the byte E9 must be followed by two continuation bytes, and here the input ends. An
  // explicitly given encoding that does not fit is an error, with no fallback to Latin-1.
  try {
    StringResponseSerializer(nullptr, StringEncoding::utf8)
        .serialize(std::nullopt, responseWith(200), latin1, std::nullopt);
    ADD_FAILURE();
  } catch (const PNError& error) {
    EXPECT_EQ(error.responseSerializationReason()->kind, Kind::stringSerializationFailed);
    EXPECT_EQ(error.failedStringEncoding(), StringEncoding::utf8);
  }
}

TEST(ResponseSerializers, JSONAndDecodingFailuresCarryTheParsersErrorWithoutTheInput) {
  const JSONResponseSerializer json;
  EXPECT_EQ(json.serialize(std::nullopt, responseWith(200), bytes("{\"a\":[1,2]}"), std::nullopt),
            nlohmann::json::parse("{\"a\":[1,2]}"));
  // A bare value at the top level is accepted by default; the case with JSONReadingOptions{false}
  // below shows the same kind of input refused.
  EXPECT_EQ(json.serialize(std::nullopt, responseWith(200), bytes("\"text\""), std::nullopt),
            "text");
  // The body breaks off inside a string, so parsing fails. Response bodies may hold credentials,
  // so the description must not quote the input, while the parser's error stays available as the
  // underlying error.
  try {
    json.serialize(std::nullopt, responseWith(200), bytes("{\"token\":\"secret-value"),
                   std::nullopt);
    ADD_FAILURE();
  } catch (const PNError& error) {
    EXPECT_EQ(error.responseSerializationReason()->kind, Kind::jsonSerializationFailed);
    EXPECT_EQ(error.errorDescription().find("secret-value"), std::string::npos);
    EXPECT_EQ(error.underlyingError()->code(), 3840);
  }
  EXPECT_EQ(serializationFailureOf([&] {
              JSONResponseSerializer(nullptr, ResponseSerializer::defaultEmptyResponseCodes(),
                                     ResponseSerializer::defaultEmptyRequestMethods(),
                                     JSONReadingOptions{false})
                  .serialize(std::nullopt, responseWith(200), bytes("1"), std::nullopt);
            }),
            Kind::jsonSerializationFailed);

  const DecodableResponseSerializer<Named> decodable;
  EXPECT_EQ(
      decodable.serialize(std::nullopt, responseWith(200), bytes("{\"name\":\"n\"}"), std::nullopt)
          .name,
      "n");
  // The body is valid JSON but has no "name", so the failure comes from decoding and is reported
  // as decodingFailed, not as a JSON error.
  EXPECT_EQ(serializationFailureOf([&] {
              decodable.serialize(std::nullopt, responseWith(200), bytes("{\"other\":1}"),
                                  std::nullopt);
            }),
            Kind::decodingFailed);
}

TEST(ResponseSerializers, TheXSSIPrefixIsRemovedAfterTheEmptyCheck) {
  // The prefix is six bytes including the newline and must match in full: the three bytes ")]}"
  // alone are returned unchanged.
  constexpr std::string_view kPrefix = ")]}',\n";
  const Bytes prefix = bytes(kPrefix);
  const GoogleXSSIPreprocessor xssi;
  EXPECT_EQ(xssi.preprocess(bytes(std::string(kPrefix) + "1")), bytes("1"));
  EXPECT_EQ(xssi.preprocess(bytes(")]}")), bytes(")]}"));
  const auto shared = std::make_shared<const GoogleXSSIPreprocessor>();
  // The body is only the prefix, so it is not empty when checked and becomes empty once the prefix
  // is removed. The parser then fails on no input. If the prefix were removed first, the kind
  // would be inputDataNilOrZeroLength instead.
  EXPECT_EQ(serializationFailureOf([&] {
              JSONResponseSerializer(shared).serialize(std::nullopt, responseWith(200), prefix,
                                                       std::nullopt);
            }),
            Kind::jsonSerializationFailed);
}

TEST(ResponseSerializers, DownloadFormsReadTheFile) {
  pexamo::test::TempDir dir("pneumatic-serializer");
  const auto file = platform::URL::fileURL(dir.writeFile("body.json", "{\"name\":\"f\"}"));
  const auto empty = platform::URL::fileURL(dir.writeFile("empty", ""));
  // This path is only named and never created, so reading it must fail, while code that merely
  // passes the URL along must still succeed.
  const auto missing = platform::URL::fileURL(dir.path() / "missing");
  EXPECT_EQ(DecodableResponseSerializer<Named>()
                .serializeDownload(std::nullopt, responseWith(200), file, std::nullopt)
                .name,
            "f");
  // A zero-length file follows the same rule as an empty body in memory: code 200 and no request
  // give no permission for it.
  EXPECT_EQ(serializationFailureOf([&] {
              DataResponseSerializer().serializeDownload(std::nullopt, responseWith(200), empty,
                                                         std::nullopt);
            }),
            Kind::inputDataNilOrZeroLength);
  // A file that cannot be read has its own kind, separate from an empty one, and the reason
  // carries the URL that was tried.
  try {
    StringResponseSerializer().serializeDownload(std::nullopt, responseWith(200), missing,
                                                 std::nullopt);
    ADD_FAILURE();
  } catch (const PNError& error) {
    EXPECT_EQ(error.responseSerializationReason()->kind, Kind::inputFileReadFailed);
    EXPECT_EQ(error.responseSerializationReason()->at, missing);
  }
  // No file URL at all is a third case, distinct from an unreadable or an empty file.
  EXPECT_EQ(serializationFailureOf([&] {
              URLResponseSerializer().serializeDownload(std::nullopt, nullptr, std::nullopt,
                                                        std::nullopt);
            }),
            Kind::inputFileNil);
  // The URL serializer hands back the location without opening the file, so even a missing file
  // succeeds.
  EXPECT_EQ(URLResponseSerializer().serializeDownload(std::nullopt, nullptr, missing, std::nullopt),
            missing);
}

}  // namespace
}  // namespace pneumatic
