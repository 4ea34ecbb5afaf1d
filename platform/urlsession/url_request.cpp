/*
 * Builds requests, edits their header fields, copies them without the body and checks whether
 * method and headers can be sent.
 */
#include "platform/urlsession/url_request.h"

namespace platform {

URLRequest::URLRequest(URL u, URLRequestCachePolicy policy, double timeout)
    : url(std::move(u)), timeoutInterval(timeout), cachePolicy(policy) {}

void URLRequest::setValue(std::optional<std::string> v, std::string_view field) {
  if (v) {
    allHTTPHeaderFields.set(field, std::move(*v));
  } else {
    allHTTPHeaderFields.remove(field);
  }
}

// Copies member by member so that the body's bytes are never duplicated. A member added to
// URLRequest must be added here too, or the copy silently keeps its default.
URLRequest URLRequest::withoutBody() const {
  URLRequest copy;
  copy.url = url;
  copy.httpMethod = httpMethod;
  copy.allHTTPHeaderFields = allHTTPHeaderFields;
  copy.timeoutInterval = timeoutInterval;
  copy.cachePolicy = cachePolicy;
  copy.httpShouldHandleCookies = httpShouldHandleCookies;
  copy.mainDocumentURL = mainDocumentURL;
  return copy;
}

std::optional<std::string> URLRequest::invalidityReason() const {
  if (!isHTTPToken(httpMethod)) return "the HTTP method is not a token";
  // Stops at the first problem, so later fields may hold others.
  for (const auto& [name, v] : allHTTPHeaderFields.fields()) {
    if (!isHTTPToken(name)) return "a header field name is not a token";
    if (!isSafeHeaderValue(v)) return "a header field value holds CR, LF or NUL";
  }
  return std::nullopt;
}

}  // namespace platform
