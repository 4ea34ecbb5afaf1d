// The date and binary-data strategies shared by the JSON encoder and decoder.
// `Custom` is the signature of the caller's function: it reads a value from a
// Decoder when decoding, writes one to an Encoder when encoding.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "platform/coding/date.h"

namespace platform::coding {

template <class Custom>
struct DateCodingStrategy {
  enum class Kind {
    deferredToDate,
    secondsSince1970,
    millisecondsSince1970,
    iso8601,
    formatted,
    custom
  };
  Kind kind = Kind::deferredToDate;
  std::optional<DateFormatter> formatter;
  std::function<Custom> custom;

  static DateCodingStrategy deferredToDate() { return {}; }
  static DateCodingStrategy secondsSince1970() { return {Kind::secondsSince1970, {}, {}}; }
  static DateCodingStrategy millisecondsSince1970() {
    return {Kind::millisecondsSince1970, {}, {}};
  }
  static DateCodingStrategy iso8601() { return {Kind::iso8601, {}, {}}; }
  static DateCodingStrategy formatted(DateFormatter f) {
    return {Kind::formatted, std::move(f), {}};
  }
  static DateCodingStrategy customized(std::function<Custom> f) {
    return {Kind::custom, {}, std::move(f)};
  }
};

template <class Custom>
struct DataCodingStrategy {
  enum class Kind { deferredToData, base64, custom };
  Kind kind = Kind::base64;
  std::function<Custom> custom;

  static DataCodingStrategy deferredToData() { return {Kind::deferredToData, {}}; }
  static DataCodingStrategy base64() { return {}; }
  static DataCodingStrategy customized(std::function<Custom> f) {
    return {Kind::custom, std::move(f)};
  }
};

}  // namespace platform::coding
