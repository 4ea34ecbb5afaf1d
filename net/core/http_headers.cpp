/*
 * Keeps headers in a vector in insertion order and finds a name by a linear scan that compares
 * lower-cased keys. Constructors and setters store entries through update(), which asks index()
 * first, and that is what keeps names unique. The conversions to a map, to header fields and to
 * text walk the same vector. The hashes at the end follow exact equality, not the case-blind name
 * match.
 */
#include "net/core/http_headers.h"

#include <algorithm>

#include "platform/foundation/base64.h"

namespace pneumatic {

// Works on plain byte ranges instead of tolower, so the locale has no influence: "Content-TYPE"
// becomes "content-type".
std::string headerNameKey(std::string_view name) {
  std::string out(name);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// In the Basic scheme the receiver splits at the first colon, so a username must not contain one,
// while a password may.
HTTPHeader HTTPHeader::authorization(std::string_view username, std::string_view password) {
  std::string credential(username);
  credential += ':';
  credential += password;
  return {"Authorization", "Basic " + platform::base64Encode(credential)};
}

HTTPHeaders::HTTPHeaders(std::initializer_list<HTTPHeader> headers) {
  for (const auto& header : headers) update(header);
}

HTTPHeaders::HTTPHeaders(const std::vector<HTTPHeader>& headers) {
  for (const auto& header : headers) update(header);
}

// Keys that differ only in case collapse into one entry. The map yields "Accept" before "accept",
// so the later spelling and its value win.
HTTPHeaders::HTTPHeaders(const std::map<std::string, std::string>& dictionary) {
  for (const auto& [name, value] : dictionary) update(name, value);
}

HTTPHeaders::HTTPHeaders(const platform::HTTPHeaderFields& fields) {
  for (const auto& [name, value] : fields.fields()) update(name, value);
}

std::optional<std::size_t> HTTPHeaders::index(std::string_view name) const {
  const std::string key = headerNameKey(name);
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    if (headerNameKey(headers_[i].name) == key) return i;
  }
  return std::nullopt;
}

void HTTPHeaders::update(std::string name, std::string value) {
  if (const auto i = index(name)) {
    // Keeps the position: updating "accept" in the list Accept, Host leaves it first, now spelled
    // "accept".
    headers_[*i] = HTTPHeader(std::move(name), std::move(value));
  } else {
    headers_.emplace_back(std::move(name), std::move(value));
  }
}

void HTTPHeaders::remove(std::string_view name) {
  // An absent name is no error. As names are unique, erasing the first match leaves none behind.
  if (const auto i = index(name))
    headers_.erase(headers_.begin() + static_cast<std::ptrdiff_t>(*i));
}

void HTTPHeaders::sort() {
  std::stable_sort(headers_.begin(), headers_.end(), [](const HTTPHeader& a, const HTTPHeader& b) {
    return headerNameKey(a.name) < headerNameKey(b.name);
  });
}

HTTPHeaders HTTPHeaders::sorted() const {
  HTTPHeaders copy = *this;
  copy.sort();
  return copy;
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
  if (const auto i = index(name)) return headers_[*i].value;
  return std::nullopt;
}

// An empty string is still a value and is stored as such; only nullopt removes.
void HTTPHeaders::set(std::string name, std::optional<std::string> value) {
  if (value) {
    update(std::move(name), std::move(*value));
  } else {
    remove(name);
  }
}

std::map<std::string, std::string> HTTPHeaders::dictionary() const {
  std::map<std::string, std::string> out;
  for (const auto& header : headers_) out[header.name] = header.value;
  return out;
}

platform::HTTPHeaderFields HTTPHeaders::headerFields() const {
  platform::HTTPHeaderFields fields;
  for (const auto& header : headers_) fields.set(header.name, header.value);
  return fields;
}

std::string HTTPHeaders::description() const {
  std::string out;
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    if (i > 0) out += '\n';
    out += headers_[i].description();
  }
  return out;
}

}  // namespace pneumatic

std::size_t std::hash<pneumatic::HTTPHeader>::operator()(
    const pneumatic::HTTPHeader& header) const noexcept {
  const std::size_t h = std::hash<std::string>{}(header.name);
  // Mixes name and value unevenly, so swapping the two texts normally gives another hash. The name
  // is hashed as spelled, in line with the defaulted equality.
  return h ^ (std::hash<std::string>{}(header.value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::size_t std::hash<pneumatic::HTTPHeaders>::operator()(
    const pneumatic::HTTPHeaders& headers) const noexcept {
  // Each step depends on the hash so far, so order matters, as it does when two lists are
  // compared.
  std::size_t h = headers.count();
  for (const auto& header : headers) {
    h ^= std::hash<pneumatic::HTTPHeader>{}(header) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}
