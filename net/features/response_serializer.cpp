/*
 * Turns a finished request's body or downloaded file into bytes, text, JSON or a file URL, and
 * throws on failure. The body serializers start with checkEmpty(), which settles the request's
 * error and the empty body, so the preprocessor is handed non-null, non-empty data. The text and
 * JSON forms then decode what the preprocessor returns. Downloads join the same path through
 * readDownloadedFile(), while URLResponseSerializer bypasses it. The local decoders serve
 * decodeText(), which reports bad input as none and leaves the throwing to its caller.
 */
#include "net/features/response_serializer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <typeinfo>

#include "platform/foundation/error.h"
#include "platform/runtime/no_destructor.h"
#include "platform/system/file_io.h"

namespace pneumatic {

namespace {

using SerializationKind = PNError::ResponseSerializationFailureReason::Kind;

constexpr std::uint8_t kXSSIPrefix[] = {0x29, 0x5D, 0x7D, 0x27, 0x2C, 0x0A};

// The platform's error for text that is not JSON. The parser's own message
// quotes the input, which may hold secrets, so only the offset is kept.
platform::Error jsonReadingError(std::string_view why, std::size_t offset) {
  return platform::Error::make(
      std::string(platform::ErrorDomain::cocoa), 3840,
      "The data couldn’t be read because it isn’t in the correct format. (" + std::string(why) +
          " around byte " + std::to_string(offset) + ".)");
}

// Expects a scalar value and does not check it; the decoders rule out surrogates and values past
// 0x10FFFF first. U+20AC, for example, takes the three-byte branch: 0xE0 | 0x2, 0x80 | 0x02, 0x80
// | 0x2C, giving E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Unicode scalar values end at 0x10FFFF and leave out the surrogates 0xD800 to 0xDFFF, which have
// meaning only as UTF-16 pairs.
bool isScalar(char32_t c) {
  return c < 0x110000 && (c < 0xD800 || c > 0xDFFF);
}

// Validates the whole input and then copies it unchanged, since the result is UTF-8 too. One
// malformed sequence rejects everything; nothing is replaced or skipped.
std::optional<std::string> decodeUTF8Strict(const Bytes& data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    const std::uint8_t b = data[i];
    std::size_t length = 0;
    char32_t c = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      c = b & 0x07;
    } else {
      // A stray continuation byte (0x80 to 0xBF) or a lead byte from 0xF8 up cannot start a
      // sequence.
      return std::nullopt;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the data
    // is refused rather than read past the end.
    if (i + length > n) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      if ((data[i + k] & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (data[i + k] & 0x3F);
    }
    // The smallest value that needs this many bytes. It refuses overlong forms: C0 80 decodes to
    // 0, which is below 0x80. The scalar test beside it refuses encoded surrogates and values such
    // as F4 90 80 80, which is 0x110000.
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (c < minimum || !isScalar(c)) return std::nullopt;
    i += length;
  }
  return std::string(data.begin(), data.end());
}

std::optional<std::string> decodeUTF16(const Bytes& data, std::size_t start, bool bigEndian) {
  // The subtraction is unsigned, so start must not exceed the size; decodeText() passes a non-zero
  // start only after checking that the mark is there. An odd number of bytes cannot be whole
  // 16-bit units.
  if ((data.size() - start) % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = start; i < data.size(); i += 2) {
    const auto unit = [&](std::size_t at) -> char32_t {
      return bigEndian ? (data[at] << 8) | data[at + 1] : (data[at + 1] << 8) | data[at];
    };
    char32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a full second unit, bytes i + 2 and i + 3, to follow it.
      if (i + 3 >= data.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits above the 0x10000 base. D83D DE00 gives 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600. The extra step of i below skips the low half, and the loop's own step
      // skips the high one.
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // A low surrogate is valid only when consumed by the branch above, so one met here has no
      // partner.
      return std::nullopt;
    }
    appendUTF8(out, c);
  }
  return out;
}

std::optional<std::string> decodeUTF32(const Bytes& data, std::size_t start, bool bigEndian) {
  if ((data.size() - start) % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = start; i < data.size(); i += 4) {
    // The top byte is widened to char32_t before its shift, because a byte promoted to int could
    // reach the sign bit when shifted by 24.
    const char32_t c =
        bigEndian
            ? (char32_t(data[i]) << 24) | (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3]
            : (char32_t(data[i + 3]) << 24) | (data[i + 2] << 16) | (data[i + 1] << 8) | data[i];
    if (!isScalar(c)) return std::nullopt;
    appendUTF8(out, c);
  }
  return out;
}

}  // namespace

// Only the UTF-8, utf16 and utf32 cases drop a byte-order mark. The cases that name their byte
// order decode from the first byte, so a mark there stays in the text as U+FEFF.
std::optional<std::string> decodeText(const Bytes& data, StringEncoding encoding) {
  switch (encoding) {
    case StringEncoding::utf8: {
      const bool bom = data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF;
      if (!bom) return decodeUTF8Strict(data);
      return decodeUTF8Strict(Bytes(data.begin() + 3, data.end()));
    }
    case StringEncoding::isoLatin1: {
      std::string out;
      out.reserve(data.size());
      // Each Latin-1 byte is its own code point, so this case cannot fail. Bytes from 0x80 up grow
      // to two: 0xE9 becomes C3 A9, which makes the reserved size a lower bound.
      for (const auto byte : data) appendUTF8(out, byte);
      return out;
    }
    case StringEncoding::utf16: {
      // A byte-order mark decides; without one the text is big-endian.
      if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE)
        return decodeUTF16(data, 2, false);
      if (data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) return decodeUTF16(data, 2, true);
      return decodeUTF16(data, 0, true);
    }
    case StringEncoding::utf16BigEndian:
      return decodeUTF16(data, 0, true);
    case StringEncoding::utf16LittleEndian:
      return decodeUTF16(data, 0, false);
    case StringEncoding::utf32: {
      if (data.size() >= 4 && data[0] == 0xFF && data[1] == 0xFE && data[2] == 0 && data[3] == 0) {
        return decodeUTF32(data, 4, false);
      }
      if (data.size() >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0xFE && data[3] == 0xFF) {
        return decodeUTF32(data, 4, true);
      }
      return decodeUTF32(data, 0, true);
    }
    case StringEncoding::utf32BigEndian:
      return decodeUTF32(data, 0, true);
    case StringEncoding::utf32LittleEndian:
      return decodeUTF32(data, 0, false);
  }
  return std::nullopt;
}

Bytes GoogleXSSIPreprocessor::preprocess(const Bytes& data) const {
  // The size test must come first, since std::equal reads as many bytes from data as the prefix
  // has. A body that is just the prefix becomes empty here, after the empty-body rule has already
  // been applied.
  if (data.size() >= sizeof(kXSSIPrefix) &&
      std::equal(std::begin(kXSSIPrefix), std::end(kXSSIPrefix), data.begin())) {
    return Bytes(data.begin() + sizeof(kXSSIPrefix), data.end());
  }
  return data;
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<const DataPreprocessor>& ResponseSerializer::defaultDataPreprocessor() {
  static const platform::NoDestructor<std::shared_ptr<const DataPreprocessor>> instance(
      std::make_shared<const PassthroughPreprocessor>());
  return instance.get();
}

const std::set<int>& ResponseSerializer::defaultEmptyResponseCodes() {
  static const platform::NoDestructor<std::set<int>> codes(std::set<int>{204, 205});
  return codes.get();
}

const std::set<HTTPMethod>& ResponseSerializer::defaultEmptyRequestMethods() {
  static const platform::NoDestructor<std::set<HTTPMethod>> methods(
      std::set<HTTPMethod>{HTTPMethod::head});
  return methods.get();
}

// A null preprocessor is replaced by the default, which lets the other methods dereference
// dataPreprocessor_ without a check.
ResponseSerializer::ResponseSerializer(std::shared_ptr<const DataPreprocessor> dataPreprocessor,
                                       std::set<int> emptyResponseCodes,
                                       std::set<HTTPMethod> emptyRequestMethods)
    : dataPreprocessor_(dataPreprocessor ? std::move(dataPreprocessor) : defaultDataPreprocessor()),
      emptyResponseCodes_(std::move(emptyResponseCodes)),
      emptyRequestMethods_(std::move(emptyRequestMethods)) {}

std::optional<bool> ResponseSerializer::requestAllowsEmptyResponse(
    const std::optional<platform::URLRequest>& request) const {
  if (!request || request->httpMethod.empty()) return std::nullopt;
  return emptyRequestMethods_.contains(HTTPMethod(request->httpMethod));
}

std::optional<bool> ResponseSerializer::responseAllowsEmptyResponse(
    const HTTPResponseRef& response) const {
  if (!response) return std::nullopt;
  return emptyResponseCodes_.contains(response->statusCode());
}

bool ResponseSerializer::emptyResponseAllowed(const std::optional<platform::URLRequest>& request,
                                              const HTTPResponseRef& response) const {
  // Either side is enough, and an unknown side counts as no. With the default sets, a HEAD
  // answered by 200 and a GET answered by 204 may be empty, but a GET answered by 200 may not.
  return requestAllowsEmptyResponse(request).value_or(false) ||
         responseAllowsEmptyResponse(response).value_or(false);
}

// Call it only after checkEmpty() has returned false, as data is read without a null test. The
// result refers into data or storage, so both must outlive its use.
const Bytes& ResponseSerializer::preprocessed(const SharedBytes& data, Bytes& storage) const {
  if (dynamic_cast<const PassthroughPreprocessor*>(dataPreprocessor_.get())) return data.bytes();
  storage = dataPreprocessor_->preprocess(data.bytes());
  return storage;
}

bool ResponseSerializer::checkEmpty(const std::optional<platform::URLRequest>& request,
                                    const HTTPResponseRef& response, const SharedBytes& data,
                                    const std::optional<platform::Error>& error) const {
  // The request's error comes first, so a failed request without a body reports its own error and
  // not a missing body.
  if (error) error->raise();
  if (data && !data->empty()) return false;
  if (!emptyResponseAllowed(request, response)) {
    throw serializationFailure(SerializationKind::inputDataNilOrZeroLength);
  }
  return true;
}

PNError serializationFailure(SerializationKind kind) {
  return PNError::responseSerializationFailed(PNError::ResponseSerializationFailureReason{kind});
}

PNError serializationFailure(SerializationKind kind, platform::Error error) {
  auto reason = PNError::ResponseSerializationFailureReason{kind};
  reason.error = std::move(error);
  return PNError::responseSerializationFailed(std::move(reason));
}

// The error is raised here because serializeDownload() passes none on to serialize(). The file is
// read whole into memory with no size limit, and empty contents then meet the same empty-body rule
// as a response body.
Bytes readDownloadedFile(const std::optional<platform::URL>& fileURL,
                         const std::optional<platform::Error>& error) {
  if (error) error->raise();
  if (!fileURL) throw serializationFailure(SerializationKind::inputFileNil);
  const auto text =
      platform::system::readWholeFile(fileURL->filePath(), std::numeric_limits<std::size_t>::max());
  if (!text) {
    auto reason =
        PNError::ResponseSerializationFailureReason{SerializationKind::inputFileReadFailed};
    reason.at = *fileURL;
    throw PNError::responseSerializationFailed(std::move(reason));
  }
  return Bytes(text->begin(), text->end());
}

std::string demangledTypeName(const char* mangledName) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is returned as it is.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangledName, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangledName;
}

std::string unqualifiedTypeName(const char* mangledName) {
  const std::string name = demangledTypeName(mangledName);
  // The part after the last "::" outside template arguments.
  int depth = 0;
  // The depth count keeps qualifiers inside template arguments from moving the start:
  // std::vector<a::B> gives vector<a::B>, not B>.
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '<') ++depth;
    if (name[i] == '>') --depth;
    if (depth == 0 && name.compare(i, 2, "::") == 0) start = i + 2;
  }
  return name.substr(start);
}

SharedBytes DataResponseSerializer::serialize(const std::optional<platform::URLRequest>& request,
                                              const HTTPResponseRef& response,
                                              const SharedBytes& data,
                                              const std::optional<platform::Error>& error) const {
  if (checkEmpty(request, response, data, error)) return Bytes();
  // Returns the shared handle itself, which preprocessed() could not provide because it yields a
  // plain Bytes reference.
  if (dynamic_cast<const PassthroughPreprocessor*>(dataPreprocessor().get())) return data;
  return dataPreprocessor()->preprocess(*data);
}

std::string StringResponseSerializer::serialize(const std::optional<platform::URLRequest>& request,
                                                const HTTPResponseRef& response,
                                                const SharedBytes& data,
                                                const std::optional<platform::Error>& error) const {
  if (checkEmpty(request, response, data, error)) return std::string();
  Bytes storage;
  const Bytes& processed = preprocessed(data, storage);
  // The configured encoding wins, then the one named by the response, then Latin-1. As Latin-1
  // accepts every byte, the failure below arises only with another encoding.
  std::optional<StringEncoding> chosen = encoding_;
  if (!chosen && response && response->textEncodingName()) {
    chosen = stringEncoding(*response->textEncodingName());
  }
  const StringEncoding used = chosen.value_or(StringEncoding::isoLatin1);
  auto text = decodeText(processed, used);
  if (!text) {
    auto reason =
        PNError::ResponseSerializationFailureReason{SerializationKind::stringSerializationFailed};
    reason.encoding = used;
    throw PNError::responseSerializationFailed(std::move(reason));
  }
  return std::move(*text);
}

nlohmann::json JSONResponseSerializer::serialize(
    const std::optional<platform::URLRequest>& request, const HTTPResponseRef& response,
    const SharedBytes& data, const std::optional<platform::Error>& error) const {
  // This return comes before the fragment check, so an accepted empty body gives null even when
  // fragments are not allowed.
  if (checkEmpty(request, response, data, error)) return nlohmann::json(nullptr);
  Bytes storage;
  const Bytes& processed = preprocessed(data, storage);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(processed.begin(), processed.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw serializationFailure(SerializationKind::jsonSerializationFailed,
                               jsonReadingError("Invalid JSON", e.byte));
  } catch (const nlohmann::json::exception&) {
    throw serializationFailure(SerializationKind::jsonSerializationFailed,
                               jsonReadingError("Invalid JSON", 0));
  }
  // Tested on the parsed value, so malformed text is reported as invalid JSON first, and only a
  // well-formed scalar such as 3 or null gets the fragment message.
  if (!options_.fragmentsAllowed && !value.is_object() && !value.is_array()) {
    throw serializationFailure(
        SerializationKind::jsonSerializationFailed,
        jsonReadingError("JSON text did not start with array or object and option to allow "
                         "fragments not set",
                         0));
  }
  return value;
}

// Neither the request nor the response matters here: the empty-body rule is not applied, and the
// file is not opened or checked for existence.
platform::URL URLResponseSerializer::serializeDownload(
    const std::optional<platform::URLRequest>&, const HTTPResponseRef&,
    const std::optional<platform::URL>& fileURL,
    const std::optional<platform::Error>& error) const {
  if (error) error->raise();
  if (!fileURL) throw serializationFailure(SerializationKind::inputFileNil);
  return *fileURL;
}

}  // namespace pneumatic
