/*
 * Encodes untyped parameter values into a request, either as form text or as JSON. The form path
 * flattens nested values into key and value pairs by recursion, escapes them, joins them and puts
 * the text into the query or the body. The JSON path first checks that the whole tree can be
 * expressed in JSON and then serializes it into the body. Both start from the request that the
 * convertible yields and return it as it is when parameters are absent.
 */
#include "net/core/parameter_encoding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "net/core/parameter_encoder.h"
#include "net/core/pn_error.h"
#include "net/core/request_extensions.h"
#include "net/features/url_encoded_form_encoder.h"
#include "platform/foundation/base64.h"

namespace pneumatic {
namespace {

// Keys are values themselves, so one that is not a string takes part through its description.
std::string keyText(const platform::Value& key) {
  if (const auto* text = key.string()) return *text;
  return key.description();
}

// The text of a leaf value: numbers as plain decimals, dates in ISO 8601,
// bytes in base64, null as an empty value.
std::string leafText(const platform::Value& value) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::string:
      return *value.string();
    case Kind::integer:
      return std::to_string(*value.intValue());
    case Kind::unsignedInteger:
      return std::to_string(*value.uintValue());
    case Kind::real: {
      const double d = *value.doubleValue();
      // Non-finite numbers get fixed spellings here, and the sign of a NaN is dropped.
      if (!std::isfinite(d)) return std::isnan(d) ? "nan" : (d < 0 ? "-inf" : "inf");
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // so 0.1 gives "0.1". That fits easily in 64 bytes. No null byte is added, hence the string
      // built from the range.
      const auto end = std::to_chars(buffer, buffer + sizeof buffer, d).ptr;
      return std::string(buffer, end);
    }
    case Kind::null:
      return {};
    case Kind::date:
      return platform::formatISO8601(*value.dateValue());
    case Kind::bytes:
      return platform::base64Encode(*value.bytes());
    case Kind::error:
      return value.error()->description();
    default:
      return value.description();
  }
}

}  // namespace

std::string URLEncoding::escape(std::string_view text) {
  return percentEscaped(text, URLEncodedFormEncoder::defaultAllowedCharacters());
}

// Descends until it meets a leaf and builds the key on the way: key "user" with {"address":
// {"city": "Rome"}} reaches the leaf as "user[address][city]". Keys stay unescaped during the
// descent and are escaped once, at the leaf; escaping earlier would escape the percent signs
// again. An empty dictionary or array adds no pair at all.
void URLEncoding::appendComponents(std::vector<std::pair<std::string, std::string>>& out,
                                   const std::string& key, const platform::Value& value) const {
  if (const auto* dictionary = value.dictionaryValue()) {
    for (const auto& [subKey, subValue] : *dictionary) {
      appendComponents(out, key + "[" + keyText(subKey) + "]", subValue);
    }
  } else if (const auto* array = value.arrayValue()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      // The key of an element comes from the array encoding setting, which gets the index as well,
      // so elements may share a key or have their own.
      appendComponents(out, arrayEncoding_.encode(key, i), (*array)[i]);
    }
  } else if (value.isBool()) {
    // Handled apart from the other leaves because its text depends on a setting: true is "1" when
    // numeric, else "true".
    const bool b = *value.boolValue();
    const char* text =
        boolEncoding_ == BoolEncoding::numeric ? (b ? "1" : "0") : (b ? "true" : "false");
    out.emplace_back(escape(key), escape(text));
  } else {
    out.emplace_back(escape(key), escape(leafText(value)));
  }
}

std::vector<std::pair<std::string, std::string>> URLEncoding::queryComponents(
    std::string_view key, const platform::Value& value) const {
  std::vector<std::pair<std::string, std::string>> out;
  appendComponents(out, std::string(key), value);
  return out;
}

std::string URLEncoding::query(const Parameters& parameters) const {
  // Holds pointers to the values to avoid copying them; they stay valid because parameters
  // outlives this call.
  std::vector<std::pair<std::string, const platform::Value*>> entries;
  for (const auto& [key, value] : parameters) entries.emplace_back(keyText(key), &value);
  // Sorting by key text makes the output repeatable: {"b": 2, "a": 1} gives "a=1&b=2". Only the
  // top level is sorted; nested dictionaries keep their own order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> components;
  for (const auto& [key, value] : entries) appendComponents(components, key, *value);
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += '&';
    out += components[i].first + "=" + components[i].second;
  }
  return out;
}

platform::URLRequest URLEncoding::encode(const URLRequestConvertible& convertible,
                                         const std::optional<Parameters>& parameters) const {
  platform::URLRequest request = convertible.asURLRequest();
  if (!parameters) return request;

  const std::string& method = request.httpMethod;
  // An empty method means the body, even when the destination is queryString.
  const bool query =
      !method.empty() &&
      (destination_ == Destination::queryString ||
       (destination_ == Destination::methodDependent && encodesParametersInURL(method)));
  if (query) {
    // Checked before the shortcut below, so a missing URL throws even when the parameters are
    // empty.
    if (!request.url) {
      throw PNError::parameterEncodingFailed(
          {PNError::ParameterEncodingFailureReason::Kind::missingURL, {}});
    }
    // Without this return, an existing query "a=1" would become "a=1&".
    if (parameters->empty()) return request;
    URLComponents components(*request.url);
    const auto existing = components.percentEncodedQuery();
    components.setPercentEncodedQuery((existing ? *existing + "&" : std::string()) +
                                      this->query(*parameters));
    request.url = components.url();
    return request;
  }
  // Reached with empty parameters too: the body is then set to empty text and the Content-Type is
  // still filled in.
  setContentTypeIfMissing(request, "application/x-www-form-urlencoded; charset=utf-8");
  const std::string body = this->query(*parameters);
  request.httpBody = Bytes(body.begin(), body.end());
  return request;
}

std::string JSONEncoding::Error::description() const {
  return "Invalid JSON object provided for parameter or object encoding. This is most likely due "
         "to a value which can't be represented in Objective-C.";
}

namespace {
// Walks the whole tree and stops at the first value JSON has no form for: a NaN or infinity, a key
// that is not a string, or a kind such as a date, bytes or an error.
bool isValidJSONValue(const platform::Value& value) {
  using Kind = platform::Value::Kind;
  switch (value.kind()) {
    case Kind::null:
    case Kind::boolean:
    case Kind::integer:
    case Kind::unsignedInteger:
    case Kind::string:
      return true;
    case Kind::real:
      return std::isfinite(*value.doubleValue());
    case Kind::array:
      return std::all_of(value.arrayValue()->begin(), value.arrayValue()->end(), isValidJSONValue);
    case Kind::dictionary:
      for (const auto& [key, element] : *value.dictionaryValue()) {
        if (!key.isString() || !isValidJSONValue(element)) return false;
      }
      return true;
    default:
      return false;
  }
}
}  // namespace

// The top level must be an array or a dictionary, so a bare string or number is refused although
// it is fine as an element.
bool JSONEncoding::isValidJSONObject(const platform::Value& value) {
  return (value.isArray() || value.isDictionary()) && isValidJSONValue(value);
}

platform::URLRequest JSONEncoding::encode(const URLRequestConvertible& convertible,
                                          const std::optional<Parameters>& parameters) const {
  if (!parameters) return convertible.asURLRequest();
  // A parameter dictionary is just one kind of JSON object here, so checks and serialization are
  // shared with encodeJSONObject().
  return encodeJSONObject(convertible, platform::Value(*parameters));
}

platform::URLRequest JSONEncoding::encodeJSONObject(
    const URLRequestConvertible& convertible, const std::optional<platform::Value>& object) const {
  platform::URLRequest request = convertible.asURLRequest();
  if (!object) return request;
  using Reason = PNError::ParameterEncodingFailureReason;
  // Rejecting bad values up front gives them a fixed error of their own; the catch below reports
  // failures during serialization.
  if (!isValidJSONObject(*object)) {
    throw PNError::parameterEncodingFailed({Reason::Kind::jsonEncodingFailed, Error()});
  }
  std::string text;
  try {
    // Ordered, so that the caller's order of keys is kept unless sorting is asked for.
    nlohmann::ordered_json json = object->toOrderedJSON();
    if (options_.sortedKeys) {
      // nlohmann::json keeps object keys in a sorted map, so passing the text through it sorts at
      // every depth: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Parsing the
      // result back into the ordered type keeps that order for the final dump.
      json = nlohmann::ordered_json::parse(
          nlohmann::json::parse(
              json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
              .dump());
    }
    // An indent of -1 writes one compact line, 2 spreads it over indented lines. The replace
    // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
    text = json.dump(options_.prettyPrinted ? 2 : -1, ' ', false,
                     nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    throw PNError::parameterEncodingFailed(
        {Reason::Kind::jsonEncodingFailed, platform::Error::fromCurrentException()});
  }
  // Header and body are set only once the text exists, so a failed encoding never yields a
  // half-changed request.
  setContentTypeIfMissing(request, "application/json");
  request.httpBody = Bytes(text.begin(), text.end());
  return request;
}

}  // namespace pneumatic
