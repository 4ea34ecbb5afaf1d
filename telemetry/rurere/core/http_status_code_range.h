// A range of HTTP status codes (inclusive), for the failed-request rules.
#pragma once

namespace rurere {

struct RurereHttpStatusCodeRange {
  int min = 0;
  int max = 0;

  static RurereHttpStatusCodeRange initWithMin(int min, int max) { return {min, max}; }
  static RurereHttpStatusCodeRange initWithStatusCode(int code) { return {code, code}; }
  bool isInRange(int statusCode) const { return statusCode >= min && statusCode <= max; }
  friend bool operator==(const RurereHttpStatusCodeRange&,
                         const RurereHttpStatusCodeRange&) = default;
};

}  // namespace rurere
