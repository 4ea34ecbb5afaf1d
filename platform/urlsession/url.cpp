#include "platform/urlsession/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "platform/urlsession/http_header_fields.h"

namespace platform {
namespace urls = boost::urls;

namespace {

// After an authority the path is empty or starts with "/". Boost.URL reads
// the longest IPv4 address, IPv6 literal, port or user part it can and leaves
// the rest of the authority in the path ("http://127.0.0.1.example.com/f"
// becomes host 127.0.0.1 with path ".example.com/f"), which would send a
// request to another host than the text names: such text is refused.
bool hasProperAuthority(const urls::url_view& url) {
  if (!url.has_authority()) return true;
  const auto path = url.encoded_path();
  return path.empty() || path.front() == '/';
}

}  // namespace

URL::URL(urls::url url) : url_(std::move(url)), text_(url_.buffer()) {}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = urls::parse_uri_reference(urls::string_view(text.data(), text.size()));
  if (!parsed || !hasProperAuthority(*parsed)) return std::nullopt;
  return URL(urls::url(*parsed));
}

std::optional<URL> URL::parse(std::string_view text, const URL& base) {
  if (!base.isAbsolute()) return std::nullopt;
  return base.resolving(text);
}

URL URL::fileURL(const std::filesystem::path& path) {
  urls::url url;
  url.set_scheme("file");
  url.set_encoded_host("");
  url.set_path(path.generic_string());
  return URL(std::move(url));
}

bool URL::isAbsolute() const {
  return url_.has_scheme();
}

std::string URL::scheme() const {
  return lowercased(std::string_view(url_.scheme()));
}

std::optional<std::string> URL::host() const {
  if (!url_.has_authority()) return std::nullopt;
  std::string host = url_.host_address();
  return host;
}

std::optional<int> URL::port() const {
  if (!url_.has_port() || url_.port().empty()) return std::nullopt;
  return static_cast<int>(url_.port_number());
}

int URL::effectivePort() const {
  if (auto explicitPort = port()) return *explicitPort;
  const std::string s = scheme();
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return -1;
}

std::optional<std::string> URL::user() const {
  if (!url_.has_userinfo()) return std::nullopt;
  return std::string(url_.user());
}

std::optional<std::string> URL::password() const {
  if (!url_.has_password()) return std::nullopt;
  return std::string(url_.password());
}

std::string URL::path() const {
  return std::string(url_.path());
}

std::string URL::percentEncodedPath() const {
  return std::string(url_.encoded_path());
}

std::optional<std::string> URL::query() const {
  if (!url_.has_query()) return std::nullopt;
  return std::string(url_.encoded_query());
}

std::optional<std::string> URL::fragment() const {
  if (!url_.has_fragment()) return std::nullopt;
  return std::string(url_.encoded_fragment());
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> out;
  if (url_.is_path_absolute()) out.emplace_back("/");
  for (auto segment : static_cast<const urls::url_view_base&>(url_).segments()) {
    if (!segment.empty()) out.push_back(std::string(segment));
  }
  return out;
}

std::string URL::lastPathComponent() const {
  const auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

bool URL::hasDirectoryPath() const {
  const auto p = url_.encoded_path();
  return !p.empty() && p.back() == '/';
}

bool URL::isFileURL() const {
  return scheme() == "file";
}

std::filesystem::path URL::filePath() const {
  return std::filesystem::path(path());
}

URL URL::appendingPathComponent(std::string_view component) const {
  urls::url copy = url_;
  std::string p(copy.path());
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(component);
  copy.set_path(p);
  return URL(std::move(copy));
}

URL URL::deletingLastPathComponent() const {
  urls::url copy = url_;
  std::string p(copy.path());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  copy.set_path(p);
  return URL(std::move(copy));
}

std::optional<URL> URL::resolving(std::string_view reference) const {
  if (!isAbsolute()) return std::nullopt;
  auto ref = urls::parse_uri_reference(urls::string_view(reference.data(), reference.size()));
  if (!ref || !hasProperAuthority(*ref)) return std::nullopt;
  urls::url out;
  if (!urls::resolve(url_, *ref, out)) return std::nullopt;
  return URL(std::move(out));
}

URL URL::withoutFragment() const {
  urls::url copy = url_;
  copy.remove_fragment();
  return URL(std::move(copy));
}

std::string URL::origin() const {
  return scheme() + "://" + lowercased(host().value_or("")) + ":" + std::to_string(effectivePort());
}

}  // namespace platform
