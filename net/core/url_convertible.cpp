/*
 * Edits a URL by its components and reduces the different forms of a URL or URL request to one
 * type. A rejected scheme or query does not throw from its setter: it clears valid_, and url()
 * then returns none, which asURL reports as PNError::invalidURL. No setter here sets valid_ again,
 * so a later good value does not repair the object.
 */
#include "net/core/url_convertible.h"

#include <boost/url/parse.hpp>

#include "net/core/pn_error.h"

namespace pneumatic {
namespace urls = boost::urls;

URLComponents::URLComponents(const platform::URL& url) : url_(url.boostURL()) {}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  const auto url = platform::URL::parse(text);
  if (!url) return std::nullopt;
  return URLComponents(*url);
}

std::optional<std::string> URLComponents::scheme() const {
  if (!url_.has_scheme()) return std::nullopt;
  return std::string(url_.scheme());
}

std::optional<std::string> URLComponents::host() const {
  if (!url_.has_authority()) return std::nullopt;
  return std::string(url_.host_address());
}

std::string URLComponents::percentEncodedPath() const {
  return std::string(url_.encoded_path());
}

std::optional<std::string> URLComponents::percentEncodedQuery() const {
  if (!url_.has_query()) return std::nullopt;
  return std::string(url_.encoded_query());
}

void URLComponents::setPercentEncodedQuery(std::optional<std::string> query) {
  if (!query) {
    url_.remove_query();
    return;
  }
  // Only text that is already a valid query is taken as it is.
  const auto checked = urls::make_pct_string_view(*query);
  // make_pct_string_view checks only the percent escapes, so "a=%zz" fails there; the loop refuses
  // '#', spaces, control characters and non-ASCII bytes, so "a=b c" fails at the space (0x20). On
  // failure the old query stays in place.
  bool ok = checked.has_value();
  for (const char c : *query) {
    if (c == '#' || static_cast<unsigned char>(c) <= 0x20 ||
        static_cast<unsigned char>(c) >= 0x7f) {
      ok = false;
    }
  }
  if (!ok) {
    valid_ = false;
    return;
  }
  url_.set_encoded_query(*checked);
}

void URLComponents::setScheme(std::string_view scheme) {
  try {
    url_.set_scheme(urls::string_view(scheme.data(), scheme.size()));
  } catch (const std::exception&) {
    valid_ = false;
  }
}

void URLComponents::setHost(std::string_view host) {
  url_.set_host(urls::string_view(host.data(), host.size()));
}

void URLComponents::setPath(std::string_view path) {
  // Takes plain text and escapes it: "/a b" is stored as "/a%20b".
  url_.set_path(urls::string_view(path.data(), path.size()));
}

std::optional<platform::URL> URLComponents::url() const {
  if (!valid_) return std::nullopt;
  return platform::URL::parse(std::string_view(url_.buffer()));
}

std::string URLComponents::description() const {
  return std::string(url_.buffer());
}

platform::URL URLConvertible::asURL() const {
  if (const auto* text = string()) {
    if (auto url = platform::URL::parse(*text)) return *url;
    throw PNError::invalidURL(*this);
  }
  if (const auto* url = this->url()) return *url;
  if (const auto* parts = components()) {
    if (auto url = parts->url()) return *url;
    throw PNError::invalidURL(*this);
  }
  // The value is neither text, URL nor components here, so it must hold a Concept, whose own
  // exception passes through to the caller.
  return std::get<std::shared_ptr<const Concept>>(value_)->asURL();
}

std::string URLConvertible::description() const {
  if (const auto* text = string()) return *text;
  if (const auto* url = this->url()) return url->absoluteString();
  if (const auto* parts = components()) return parts->description();
  return std::get<std::shared_ptr<const Concept>>(value_)->description();
}

platform::URLRequest URLRequestConvertible::asURLRequest() const {
  if (const auto* request = std::get_if<platform::URLRequest>(&value_)) return *request;
  return std::get<std::shared_ptr<const Concept>>(value_)->asURLRequest();
}

std::optional<platform::URLRequest> URLRequestConvertible::urlRequest() const {
  // Drops the reason for a failure; asURLRequest() lets it through.
  try {
    return asURLRequest();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace pneumatic
