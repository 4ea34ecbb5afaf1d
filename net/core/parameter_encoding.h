// Parameter encodings: an untyped parameter dictionary into a URL request,
// as a percent-encoded query (URLEncoding) or a JSON body (JSONEncoding).
//
// Both are immutable values usable from any thread. URLEncoding never fails
// on a value: every value has a text. Percent-encoding always encodes; bytes
// that are not valid UTF-8 are escaped one by one.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/core/url_convertible.h"
#include "net/features/form_array_encoding.h"
#include "platform/foundation/value.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

// String keys, values of any kind, in insertion order.
using Parameters = platform::Value::Dictionary;

class ParameterEncoding {
 public:
  virtual ~ParameterEncoding() = default;
  virtual platform::URLRequest encode(const URLRequestConvertible& request,
                                      const std::optional<Parameters>& parameters) const = 0;
};

class URLEncoding final : public ParameterEncoding {
 public:
  enum class Destination { methodDependent, queryString, httpBody };

  using ArrayEncoding = FormArrayEncoding;

  enum class BoolEncoding { numeric, literal };

  URLEncoding() : URLEncoding(Destination::methodDependent) {}
  explicit URLEncoding(Destination destination)
      : URLEncoding(destination, ArrayEncoding{ArrayEncoding::Kind::brackets, {}}) {}
  URLEncoding(Destination destination, ArrayEncoding arrayEncoding,
              BoolEncoding boolEncoding = BoolEncoding::numeric)
      : destination_(destination),
        arrayEncoding_(std::move(arrayEncoding)),
        boolEncoding_(boolEncoding) {}

  static URLEncoding defaultEncoding() { return URLEncoding(); }
  static URLEncoding queryString() { return URLEncoding(Destination::queryString); }
  static URLEncoding httpBody() { return URLEncoding(Destination::httpBody); }

  Destination destination() const { return destination_; }
  const ArrayEncoding& arrayEncoding() const { return arrayEncoding_; }
  BoolEncoding boolEncoding() const { return boolEncoding_; }

  platform::URLRequest encode(const URLRequestConvertible& request,
                              const std::optional<Parameters>& parameters) const override;

  // Top-level keys sorted, pairs joined with "&".
  std::string query(const Parameters& parameters) const;
  // The escaped pairs of one key and its value, nested values flattened.
  std::vector<std::pair<std::string, std::string>> queryComponents(
      std::string_view key, const platform::Value& value) const;
  // Percent-encodes against the form's allowed characters; a space is %20.
  static std::string escape(std::string_view text);

 private:
  void appendComponents(std::vector<std::pair<std::string, std::string>>& out,
                        const std::string& key, const platform::Value& value) const;

  Destination destination_;
  ArrayEncoding arrayEncoding_;
  BoolEncoding boolEncoding_;
};

class JSONEncoding final : public ParameterEncoding {
 public:
  struct WritingOptions {
    bool prettyPrinted = false;
    bool sortedKeys = false;
  };

  // The value is not something JSON can hold.
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { invalidJSONObject };
    Kind kind() const { return Kind::invalidJSONObject; }
    std::string description() const override;
    bool operator==(const Error&) const { return true; }
  };

  JSONEncoding() : JSONEncoding(WritingOptions{false, false}) {}
  explicit JSONEncoding(WritingOptions options) : options_(options) {}
  static JSONEncoding defaultEncoding() { return JSONEncoding(); }
  static JSONEncoding prettyPrinted() { return JSONEncoding({true, false}); }

  const WritingOptions& options() const { return options_; }

  platform::URLRequest encode(const URLRequestConvertible& request,
                              const std::optional<Parameters>& parameters) const override;
  // Any array or dictionary value (none leaves the request unchanged).
  platform::URLRequest encodeJSONObject(const URLRequestConvertible& request,
                                        const std::optional<platform::Value>& object) const;

  // True for arrays and dictionaries of strings, finite numbers, booleans,
  // null and nested such values, with text keys.
  static bool isValidJSONObject(const platform::Value& value);

 private:
  WritingOptions options_{};
};

}  // namespace pneumatic
