/*
 * Compares a response with what the caller accepts and returns success or a PNError with the
 * details. Both sides of a content type comparison go through the same parser, so acceptable texts
 * may carry parameters and outer white space. The last two functions move outcomes between PNError
 * and the general platform error, so that built-in checks can run as custom validations.
 */
#include "net/features/validation.h"

#include <algorithm>

namespace pneumatic {

namespace {

using ValidationKind = PNError::ResponseValidationFailureReason::Kind;

std::string_view trimmed(std::string_view text) {
  const auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

}  // namespace

std::optional<MIMEType> MIMEType::parse(std::string_view text) {
  text = trimmed(text);
  if (const auto semicolon = text.find(';'); semicolon != std::string_view::npos) {
    text = text.substr(0, semicolon);
  }
  // Splitting always yields at least one piece, the text itself.
  const auto first = text.find('/');
  // Text without a slash serves as both halves, so a lone "*" parses as the full wildcard.
  if (first == std::string_view::npos) return MIMEType{std::string(text), std::string(text)};
  const auto last = text.rfind('/');
  // Middle parts are dropped: "a/b/c" gives "a" and "c".
  return MIMEType{std::string(text.substr(0, first)), std::string(text.substr(last + 1))};
}

bool MIMEType::matches(const MIMEType& response) const {
  const bool typeMatches = type == "*" || type == response.type;
  const bool subtypeMatches = subtype == "*" || subtype == response.subtype;
  return typeMatches && subtypeMatches;
}

AcceptableStatusCodes AcceptableStatusCodes::range(int lower, int upper) {
  AcceptableStatusCodes codes;
  codes.range_ = std::make_pair(lower, upper);
  return codes;
}

bool AcceptableStatusCodes::contains(int code) const {
  // A range, once set, decides alone and the set is not looked at; range(200, 300) admits 299 and
  // refuses 300.
  if (range_) return range_->first <= code && code < range_->second;
  return codes_.contains(code);
}

ValidationOutcome validateStatusCode(const AcceptableStatusCodes& acceptable,
                                     const platform::HTTPURLResponse& response) {
  if (acceptable.contains(response.statusCode())) return platform::success();
  auto reason = PNError::ResponseValidationFailureReason{ValidationKind::unacceptableStatusCode};
  reason.code = response.statusCode();
  return platform::failure(PNError::responseValidationFailed(std::move(reason)));
}

ValidationOutcome validateContentType(const std::vector<std::string>& acceptable,
                                      const platform::HTTPURLResponse& response) {
  std::optional<MIMEType> responseType;
  if (response.mimeType()) responseType = MIMEType::parse(*response.mimeType());
  if (!responseType) {
    for (const auto& text : acceptable) {
      if (const auto type = MIMEType::parse(text); type && type->isWildcard()) {
        return platform::success();
      }
    }
    auto reason = PNError::ResponseValidationFailureReason{ValidationKind::missingContentType};
    reason.acceptableContentTypes = sorted(acceptable);
    return platform::failure(PNError::responseValidationFailed(std::move(reason)));
  }
  for (const auto& text : acceptable) {
    // The acceptable type must be the left side, because matches() reads "*" as a wildcard only
    // there.
    if (const auto type = MIMEType::parse(text); type && type->matches(*responseType)) {
      return platform::success();
    }
  }
  auto reason = PNError::ResponseValidationFailureReason{ValidationKind::unacceptableContentType};
  reason.acceptableContentTypes = sorted(acceptable);
  reason.responseContentType = *response.mimeType();
  return platform::failure(PNError::responseValidationFailed(std::move(reason)));
}

std::vector<std::string> acceptableContentTypes(
    const std::optional<platform::URLRequest>& request) {
  if (request) {
    if (const auto accept = request->value("Accept")) {
      std::vector<std::string> parts;
      std::size_t start = 0;
      while (true) {
        const auto comma = accept->find(',', start);
        parts.push_back(accept->substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return parts;
    }
  }
  return {"*/*"};
}

platform::Result<void, platform::Error> asValidationResult(const ValidationOutcome& outcome) {
  if (const auto* failure = outcome.failure()) return platform::failure(platform::Error(*failure));
  return platform::success();
}

PNError customValidationError(const platform::Error& failure) {
  // A failure from asValidationResult() comes back here as the same PNError, so its reason is
  // kept; the closure builds a wrapper only for other errors.
  return asPNErrorOr(failure, [&] {
    auto reason = PNError::ResponseValidationFailureReason{
        PNError::ResponseValidationFailureReason::Kind::customValidationFailed};
    reason.error = failure;
    return PNError::responseValidationFailed(std::move(reason));
  });
}

}  // namespace pneumatic
