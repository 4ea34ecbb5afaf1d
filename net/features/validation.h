// The standard response checks: acceptable status codes and acceptable
// content types (matched against the response's media type), and the
// default acceptable list taken from the request's "Accept" header.
//
// Pure functions over values; any thread. Failures are PNError
// (responseValidationFailed) with the acceptable lists sorted.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/core/pn_error.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

// A media type: the part before the first "/" and the part after the last.
struct MIMEType {
  std::string type;
  std::string subtype;

  // Trims white space, drops parameters after ";"; none only for text that
  // yields no piece at all.
  static std::optional<MIMEType> parse(std::string_view text);

  bool isWildcard() const { return type == "*" && subtype == "*"; }
  // Whether this acceptable type admits the response's type (exact, or "*"
  // standing for any type or subtype; case-sensitive).
  bool matches(const MIMEType& response) const;
};

// A set or a half-open range of status codes.
class AcceptableStatusCodes final {
 public:
  AcceptableStatusCodes(std::initializer_list<int> codes) : codes_(codes) {}
  explicit AcceptableStatusCodes(std::set<int> codes) : codes_(std::move(codes)) {}
  // lower <= code < upper.
  static AcceptableStatusCodes range(int lower, int upper);
  // 200 up to but not including 300.
  static AcceptableStatusCodes defaultCodes() { return range(200, 300); }

  bool contains(int code) const;

 private:
  AcceptableStatusCodes() = default;
  std::set<int> codes_;
  std::optional<std::pair<int, int>> range_;
};

// A list of media-type texts, or a function producing one when the check runs.
class AcceptableContentTypes final {
 public:
  AcceptableContentTypes(std::initializer_list<std::string> types)
      : produce_([list = std::vector<std::string>(types)] { return list; }) {}
  explicit AcceptableContentTypes(std::vector<std::string> types)
      : produce_([list = std::move(types)] { return list; }) {}
  explicit AcceptableContentTypes(std::function<std::vector<std::string>()> produce)
      : produce_(std::move(produce)) {}

  std::vector<std::string> resolve() const { return produce_(); }

 private:
  std::function<std::vector<std::string>()> produce_;
};

using ValidationOutcome = platform::Result<void, PNError>;

ValidationOutcome validateStatusCode(const AcceptableStatusCodes& acceptable,
                                     const platform::HTTPURLResponse& response);
ValidationOutcome validateContentType(const std::vector<std::string>& acceptable,
                                      const platform::HTTPURLResponse& response);

// A built-in check's outcome in the form custom validations return.
platform::Result<void, platform::Error> asValidationResult(const ValidationOutcome& outcome);

// The error a failed validation leaves on its request: a PNError as it is,
// any other error wrapped as a custom validation failure.
PNError customValidationError(const platform::Error& failure);

// The "Accept" header of the request split at every ",", or "*/*" when the
// request or the header is missing.
std::vector<std::string> acceptableContentTypes(const std::optional<platform::URLRequest>& request);

}  // namespace pneumatic
