// Encodes any encodable value as "application/x-www-form-urlencoded" text.
//
// The value is walked through an internal encoder of the structured-encoding
// interface into a URLEncodedFormComponent tree (nested objects and arrays),
// which URLEncodedFormSerializer writes as key=value pairs joined by "&".
// Options are fixed at construction except allowedCharacters. One encoder may
// serve concurrent calls as long as allowedCharacters is not replaced meanwhile;
// every call builds its own tree and serializer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/features/character_set.h"
#include "net/features/form_array_encoding.h"
#include "net/features/url_encoded_form_component.h"
#include "platform/coding/codable.h"
#include "platform/coding/date.h"
#include "platform/foundation/error.h"

namespace pneumatic {

class URLEncodedFormEncoder final {
 public:
  using Date = platform::coding::Date;
  using Data = platform::coding::Data;

  using ArrayEncoding = FormArrayEncoding;

  enum class BoolEncoding { numeric, literal };

  struct DataEncoding {
    enum class Kind { deferredToData, base64, custom };
    Kind kind = Kind::base64;
    // May throw; the error ends the encoding.
    std::function<std::string(const Data&)> custom;

    static DataEncoding deferredToData() { return {Kind::deferredToData, {}}; }
    static DataEncoding base64() { return {}; }
    static DataEncoding customized(std::function<std::string(const Data&)> f) {
      return {Kind::custom, std::move(f)};
    }
  };

  struct DateEncoding {
    enum class Kind {
      deferredToDate,
      secondsSince1970,
      millisecondsSince1970,
      iso8601,
      formatted,
      custom
    };
    Kind kind = Kind::deferredToDate;
    std::optional<platform::coding::DateFormatter> formatter;
    // May throw; the error ends the encoding.
    std::function<std::string(Date)> custom;

    static DateEncoding deferredToDate() { return {}; }
    static DateEncoding secondsSince1970() { return {Kind::secondsSince1970, {}, {}}; }
    static DateEncoding millisecondsSince1970() { return {Kind::millisecondsSince1970, {}, {}}; }
    static DateEncoding iso8601() { return {Kind::iso8601, {}, {}}; }
    static DateEncoding formatted(platform::coding::DateFormatter f) {
      return {Kind::formatted, std::move(f), {}};
    }
    static DateEncoding customized(std::function<std::string(Date)> f) {
      return {Kind::custom, {}, std::move(f)};
    }
  };

  struct KeyEncoding {
    enum class Kind {
      useDefaultKeys,
      convertToSnakeCase,
      convertToKebabCase,
      capitalized,
      uppercased,
      lowercased,
      custom
    };
    Kind kind = Kind::useDefaultKeys;
    std::function<std::string(std::string_view)> custom;

    static KeyEncoding useDefaultKeys() { return {}; }
    static KeyEncoding convertToSnakeCase() { return {Kind::convertToSnakeCase, {}}; }
    static KeyEncoding convertToKebabCase() { return {Kind::convertToKebabCase, {}}; }
    static KeyEncoding capitalized() { return {Kind::capitalized, {}}; }
    static KeyEncoding uppercased() { return {Kind::uppercased, {}}; }
    static KeyEncoding lowercased() { return {Kind::lowercased, {}}; }
    static KeyEncoding customized(std::function<std::string(std::string_view)> f) {
      return {Kind::custom, std::move(f)};
    }
    std::string encode(std::string_view key) const;
  };

  // The text appended to a parent key for a nested key.
  struct KeyPathEncoding {
    std::function<std::string(std::string_view)> encoding;

    static KeyPathEncoding brackets();
    static KeyPathEncoding dots();
  };

  // The text written for nil, or none to leave the key out.
  struct NilEncoding {
    std::function<std::optional<std::string>()> encoding;

    static NilEncoding dropKey();
    static NilEncoding dropValue();
    static NilEncoding null();
  };

  enum class SpaceEncoding { percentEscaped, plusReplaced };

  // The value did not encode to a keyed object at the top level.
  class Error final : public platform::TypedError<Error> {
   public:
    enum class Kind { invalidRootObject };
    explicit Error(std::string componentDescription)
        : description_(std::move(componentDescription)) {}
    Kind kind() const { return Kind::invalidRootObject; }
    // The description of the component the value produced.
    const std::string& componentDescription() const { return description_; }
    std::string description() const override {
      return "invalidRootObject(\"" + description_ + "\")";
    }

   private:
    std::string description_;
  };

  struct Options {
    bool alphabetizeKeyValuePairs = true;
    ArrayEncoding arrayEncoding = ArrayEncoding::brackets();
    BoolEncoding boolEncoding = BoolEncoding::numeric;
    DataEncoding dataEncoding = DataEncoding::base64();
    DateEncoding dateEncoding = DateEncoding::deferredToDate();
    KeyEncoding keyEncoding = KeyEncoding::useDefaultKeys();
    KeyPathEncoding keyPathEncoding = KeyPathEncoding::brackets();
    NilEncoding nilEncoding = NilEncoding::dropKey();
    SpaceEncoding spaceEncoding = SpaceEncoding::percentEscaped;
    CharacterSet allowedCharacters = defaultAllowedCharacters();
  };

  // The URL-query characters minus ":#[]@!$&'()*+,;=": letters, digits and "-._~/?".
  static const CharacterSet& defaultAllowedCharacters();

  URLEncodedFormEncoder() : URLEncodedFormEncoder(Options{}) {}
  explicit URLEncodedFormEncoder(Options options) : options_(std::move(options)) {}

  bool alphabetizeKeyValuePairs() const { return options_.alphabetizeKeyValuePairs; }
  const ArrayEncoding& arrayEncoding() const { return options_.arrayEncoding; }
  BoolEncoding boolEncoding() const { return options_.boolEncoding; }
  const DataEncoding& dataEncoding() const { return options_.dataEncoding; }
  const DateEncoding& dateEncoding() const { return options_.dateEncoding; }
  const KeyEncoding& keyEncoding() const { return options_.keyEncoding; }
  const KeyPathEncoding& keyPathEncoding() const { return options_.keyPathEncoding; }
  const NilEncoding& nilEncoding() const { return options_.nilEncoding; }
  SpaceEncoding spaceEncoding() const { return options_.spaceEncoding; }
  const CharacterSet& allowedCharacters() const { return options_.allowedCharacters; }
  void setAllowedCharacters(CharacterSet set) { options_.allowedCharacters = std::move(set); }

  // The form text. Throws Error (not a keyed value), or what the value and the
  // custom closures throw.
  template <class T>
  std::string encode(const T& value) const {
    return encodeText(platform::coding::EncodableRef(value));
  }
  // The same text as UTF-8 bytes.
  template <class T>
  Data encodeData(const T& value) const {
    const std::string text = encode(value);
    return Data(text.begin(), text.end());
  }
  // The encoding stage alone: the top-level component.
  template <class T>
  URLEncodedFormComponent encodeComponent(const T& value) const {
    return encodeTree(platform::coding::EncodableRef(value));
  }

  std::string encodeText(const platform::coding::EncodableRef& value) const;
  URLEncodedFormComponent encodeTree(const platform::coding::EncodableRef& value) const;

 private:
  Options options_;
};

}  // namespace pneumatic
