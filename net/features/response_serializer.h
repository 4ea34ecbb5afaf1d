// Response serializers: what a finished request produced (its URL request,
// HTTP response, body or downloaded file, and error) turned into one value,
// or a thrown error.
//
// Every serializer first rethrows the request's error unchanged, then applies
// the empty-body rule (an empty body is accepted only for the empty-request
// methods or the empty-response codes), then preprocesses the body and makes
// the value. Failures are PNError (responseSerializationFailed). Serializers
// are immutable once made and may be shared between requests and threads.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "net/core/http_method.h"
#include "net/core/pn_error.h"
#include "net/core/shared_bytes.h"
#include "net/core/string_encoding.h"
#include "net/features/empty.h"
#include "platform/coding/json_decoder.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

using HTTPResponseRef = std::shared_ptr<const platform::HTTPURLResponse>;

// Rewrites a body before it is serialized.
class DataPreprocessor {
 public:
  virtual ~DataPreprocessor() = default;
  virtual Bytes preprocess(const Bytes& data) const = 0;
};

class PassthroughPreprocessor final : public DataPreprocessor {
 public:
  Bytes preprocess(const Bytes& data) const override { return data; }
};

// Removes the six-byte prefix ")]}',\n" that some servers put before JSON.
class GoogleXSSIPreprocessor final : public DataPreprocessor {
 public:
  Bytes preprocess(const Bytes& data) const override;
};

// The three settings every data serializer has, and the empty-body rule.
class ResponseSerializer {
 public:
  static const std::shared_ptr<const DataPreprocessor>& defaultDataPreprocessor();
  // {204, 205}
  static const std::set<int>& defaultEmptyResponseCodes();
  // {HEAD}
  static const std::set<HTTPMethod>& defaultEmptyRequestMethods();

  ResponseSerializer(std::shared_ptr<const DataPreprocessor> dataPreprocessor,
                     std::set<int> emptyResponseCodes, std::set<HTTPMethod> emptyRequestMethods);
  virtual ~ResponseSerializer() = default;

  const std::shared_ptr<const DataPreprocessor>& dataPreprocessor() const {
    return dataPreprocessor_;
  }
  const std::set<HTTPMethod>& emptyRequestMethods() const { return emptyRequestMethods_; }
  const std::set<int>& emptyResponseCodes() const { return emptyResponseCodes_; }

  // None without a request (or method); else whether its method allows it.
  std::optional<bool> requestAllowsEmptyResponse(
      const std::optional<platform::URLRequest>& request) const;
  // None without a response; else whether its status code allows it.
  std::optional<bool> responseAllowsEmptyResponse(const HTTPResponseRef& response) const;
  bool emptyResponseAllowed(const std::optional<platform::URLRequest>& request,
                            const HTTPResponseRef& response) const;

 protected:
  // Throws the request's error, or inputDataNilOrZeroLength when an empty
  // body is not allowed; true when the body is empty (and allowed).
  // The body after the preprocessor: the body itself when the preprocessor
  // passes it through (no copy), else the rewritten bytes kept in `storage`.
  const Bytes& preprocessed(const SharedBytes& data, Bytes& storage) const;
  bool checkEmpty(const std::optional<platform::URLRequest>& request,
                  const HTTPResponseRef& response, const SharedBytes& data,
                  const std::optional<platform::Error>& error) const;

 private:
  std::shared_ptr<const DataPreprocessor> dataPreprocessor_;
  std::set<int> emptyResponseCodes_;
  std::set<HTTPMethod> emptyRequestMethods_;
};

// PNError.responseSerializationFailed with a reason of one kind.
PNError serializationFailure(PNError::ResponseSerializationFailureReason::Kind kind);
PNError serializationFailure(PNError::ResponseSerializationFailureReason::Kind kind,
                             platform::Error error);

// The downloaded file's bytes, for the download form of the data serializers:
// rethrows the error, throws inputFileNil without a URL and inputFileReadFailed
// when the file cannot be read.
Bytes readDownloadedFile(const std::optional<platform::URL>& fileURL,
                         const std::optional<platform::Error>& error);

// A type's readable name from its mangled one, with its namespaces.
std::string demangledTypeName(const char* mangledName);
// The type's name without namespaces, for the invalid-empty-response error.
std::string unqualifiedTypeName(const char* mangledName);
template <class T>
std::string unqualifiedTypeName() {
  if constexpr (requires { T::typeName(); }) {
    return std::string(T::typeName());
  } else {
    const std::string known = platform::coding::typeName<T>();
    return known != "value" ? known : unqualifiedTypeName(typeid(T).name());
  }
}

// The body itself, as received: shared with the request and every response
// of it, never copied (a preprocessor that rewrites the body makes new bytes).
class DataResponseSerializer final : public ResponseSerializer {
 public:
  using SerializedObject = SharedBytes;

  explicit DataResponseSerializer(
      std::shared_ptr<const DataPreprocessor> dataPreprocessor = defaultDataPreprocessor(),
      std::set<int> emptyResponseCodes = defaultEmptyResponseCodes(),
      std::set<HTTPMethod> emptyRequestMethods = defaultEmptyRequestMethods())
      : ResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                           std::move(emptyRequestMethods)) {}

  SharedBytes serialize(const std::optional<platform::URLRequest>& request,
                        const HTTPResponseRef& response, const SharedBytes& data,
                        const std::optional<platform::Error>& error) const;
  SharedBytes serializeDownload(const std::optional<platform::URLRequest>& request,
                                const HTTPResponseRef& response,
                                const std::optional<platform::URL>& fileURL,
                                const std::optional<platform::Error>& error) const {
    return serialize(request, response, readDownloadedFile(fileURL, error), std::nullopt);
  }
};

class StringResponseSerializer final : public ResponseSerializer {
 public:
  using SerializedObject = std::string;

  explicit StringResponseSerializer(
      std::shared_ptr<const DataPreprocessor> dataPreprocessor = defaultDataPreprocessor(),
      std::optional<StringEncoding> encoding = std::nullopt,
      std::set<int> emptyResponseCodes = defaultEmptyResponseCodes(),
      std::set<HTTPMethod> emptyRequestMethods = defaultEmptyRequestMethods())
      : ResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                           std::move(emptyRequestMethods)),
        encoding_(encoding) {}

  const std::optional<StringEncoding>& encoding() const { return encoding_; }

  // UTF-8 text decoded from the body in the chosen encoding.
  std::string serialize(const std::optional<platform::URLRequest>& request,
                        const HTTPResponseRef& response, const SharedBytes& data,
                        const std::optional<platform::Error>& error) const;
  std::string serializeDownload(const std::optional<platform::URLRequest>& request,
                                const HTTPResponseRef& response,
                                const std::optional<platform::URL>& fileURL,
                                const std::optional<platform::Error>& error) const {
    return serialize(request, response, readDownloadedFile(fileURL, error), std::nullopt);
  }

 private:
  std::optional<StringEncoding> encoding_;
};

// How JSON text is read.
struct JSONReadingOptions {
  // Accept a scalar (a string, number, true, false or null) at the top level.
  bool fragmentsAllowed = true;
};

class JSONResponseSerializer final : public ResponseSerializer {
 public:
  using SerializedObject = nlohmann::json;

  explicit JSONResponseSerializer(
      std::shared_ptr<const DataPreprocessor> dataPreprocessor = defaultDataPreprocessor(),
      std::set<int> emptyResponseCodes = defaultEmptyResponseCodes(),
      std::set<HTTPMethod> emptyRequestMethods = defaultEmptyRequestMethods(),
      JSONReadingOptions options = {})
      : ResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                           std::move(emptyRequestMethods)),
        options_(options) {}

  const JSONReadingOptions& options() const { return options_; }

  // An accepted empty body gives JSON null.
  nlohmann::json serialize(const std::optional<platform::URLRequest>& request,
                           const HTTPResponseRef& response, const SharedBytes& data,
                           const std::optional<platform::Error>& error) const;
  nlohmann::json serializeDownload(const std::optional<platform::URLRequest>& request,
                                   const HTTPResponseRef& response,
                                   const std::optional<platform::URL>& fileURL,
                                   const std::optional<platform::Error>& error) const {
    return serialize(request, response, readDownloadedFile(fileURL, error), std::nullopt);
  }

 private:
  JSONReadingOptions options_;
};

// Decodes a value of type T through the structured-encoding interface. The
// decoder is any object with `template <class T> T decode(const Bytes&)`
// (JSONDecoder by default).
template <class T>
class DecodableResponseSerializer final : public ResponseSerializer {
 public:
  using SerializedObject = T;

  template <class Decoder = platform::coding::JSONDecoder>
  explicit DecodableResponseSerializer(
      std::shared_ptr<const DataPreprocessor> dataPreprocessor = defaultDataPreprocessor(),
      Decoder decoder = {}, std::set<int> emptyResponseCodes = defaultEmptyResponseCodes(),
      std::set<HTTPMethod> emptyRequestMethods = defaultEmptyRequestMethods())
      : ResponseSerializer(std::move(dataPreprocessor), std::move(emptyResponseCodes),
                           std::move(emptyRequestMethods)),
        decode_([decoder = std::move(decoder)](const Bytes& data) {
          return decoder.template decode<T>(data);
        }) {}

  T serialize(const std::optional<platform::URLRequest>& request, const HTTPResponseRef& response,
              const SharedBytes& data, const std::optional<platform::Error>& error) const {
    using Kind = PNError::ResponseSerializationFailureReason::Kind;
    if (checkEmpty(request, response, data, error)) {
      if constexpr (EmptyResponse<T>) {
        return T::emptyValue();
      } else {
        auto failure = PNError::ResponseSerializationFailureReason{Kind::invalidEmptyResponse};
        failure.type = unqualifiedTypeName<T>();
        throw PNError::responseSerializationFailed(std::move(failure));
      }
    }
    Bytes storage;
    const Bytes& processed = preprocessed(data, storage);
    try {
      return decode_(processed);
    } catch (...) {
      throw serializationFailure(Kind::decodingFailed, platform::Error::fromCurrentException());
    }
  }
  T serializeDownload(const std::optional<platform::URLRequest>& request,
                      const HTTPResponseRef& response, const std::optional<platform::URL>& fileURL,
                      const std::optional<platform::Error>& error) const {
    return serialize(request, response, readDownloadedFile(fileURL, error), std::nullopt);
  }

 private:
  std::function<T(const Bytes&)> decode_;
};

// The downloaded file's URL, unread.
class URLResponseSerializer final {
 public:
  using SerializedObject = platform::URL;
  platform::URL serializeDownload(const std::optional<platform::URLRequest>& request,
                                  const HTTPResponseRef& response,
                                  const std::optional<platform::URL>& fileURL,
                                  const std::optional<platform::Error>& error) const;
};

// Text from bytes in an encoding; none when the bytes are not valid there.
std::optional<std::string> decodeText(const Bytes& data, StringEncoding encoding);

}  // namespace pneumatic
