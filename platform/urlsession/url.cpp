/*
 * Turns text into an immutable URL value backed by Boost.URL and answers questions about its
 * parts. Text comes in through parse() or resolving(), which both refuse an authority that spills
 * into the path; the accessors then read the shared parsed form. Operations that yield a different
 * URL copy the Boost object, edit the copy and wrap it anew, so other holders of the original see
 * no change.
 */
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

// Starts every new parsed form, so parts_ is non-null from the outset. The class declares copy
// operations only, so a move copies the pointer and keeps it that way.
URL::URL(urls::url url) : parts_(std::make_shared<const Parts>(std::move(url))) {}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = urls::parse_uri_reference(urls::string_view(text.data(), text.size()));
  if (!parsed || !hasProperAuthority(*parsed)) return std::nullopt;
  // The parse result is a view into the caller's text; building a urls::url from it copies the
  // characters, so the URL may outlive that buffer.
  return URL(urls::url(*parsed));
}

// Unlike the overload above, this does not turn away empty text: an empty reference is valid and
// resolves against the base.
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

// Having a scheme is the whole test: "//host/x" has an authority but still counts as relative.
bool URL::isAbsolute() const {
  return parts_->url.has_scheme();
}

std::string URL::scheme() const {
  return lowercased(std::string_view(parts_->url.scheme()));
}

std::optional<std::string> URL::host() const {
  if (!parts_->url.has_authority()) return std::nullopt;
  std::string host = parts_->url.host_address();
  return host;
}

std::optional<int> URL::port() const {
  if (!parts_->url.has_port() || parts_->url.port().empty()) return std::nullopt;
  return static_cast<int>(parts_->url.port_number());
}

int URL::effectivePort() const {
  if (auto explicitPort = port()) return *explicitPort;
  const std::string s = scheme();
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return -1;
}

std::optional<std::string> URL::user() const {
  if (!parts_->url.has_userinfo()) return std::nullopt;
  return std::string(parts_->url.user());
}

std::optional<std::string> URL::password() const {
  if (!parts_->url.has_password()) return std::nullopt;
  return std::string(parts_->url.password());
}

std::string URL::path() const {
  return std::string(parts_->url.path());
}

std::string URL::percentEncodedPath() const {
  return std::string(parts_->url.encoded_path());
}

std::optional<std::string> URL::query() const {
  // A bare trailing "?" is a present but empty query, so it gives "" while a URL without "?" gives
  // none.
  if (!parts_->url.has_query()) return std::nullopt;
  return std::string(parts_->url.encoded_query());
}

std::optional<std::string> URL::fragment() const {
  if (!parts_->url.has_fragment()) return std::nullopt;
  return std::string(parts_->url.encoded_fragment());
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> out;
  if (parts_->url.is_path_absolute()) out.emplace_back("/");
  for (auto segment : static_cast<const urls::url_view_base&>(parts_->url).segments()) {
    // Doubled and trailing slashes produce empty segments, which are dropped: "/a//b/" gives "/",
    // "a", "b".
    if (!segment.empty()) out.push_back(std::string(segment));
  }
  return out;
}

std::string URL::lastPathComponent() const {
  const auto components = pathComponents();
  return components.empty() ? std::string() : components.back();
}

// Looks only at the text's trailing slash; the file system is not consulted.
bool URL::hasDirectoryPath() const {
  const auto p = parts_->url.encoded_path();
  return !p.empty() && p.back() == '/';
}

bool URL::isFileURL() const {
  return scheme() == "file";
}

std::filesystem::path URL::filePath() const {
  return std::filesystem::path(path());
}

URL URL::appendingPathComponent(std::string_view component) const {
  urls::url copy = parts_->url;
  std::string p(copy.path());
  if (p.empty() || p.back() != '/') p.push_back('/');
  p.append(component);
  copy.set_path(p);
  return URL(std::move(copy));
}

URL URL::deletingLastPathComponent() const {
  urls::url copy = parts_->url;
  std::string p(copy.path());
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  // Keeps the slash before the removed part: "/a/b/" is first trimmed to "/a/b" and becomes "/a/",
  // "/a" becomes "/", and a lone "a" becomes empty.
  p = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  copy.set_path(p);
  return URL(std::move(copy));
}

std::optional<URL> URL::resolving(std::string_view reference) const {
  if (!isAbsolute()) return std::nullopt;
  auto ref = urls::parse_uri_reference(urls::string_view(reference.data(), reference.size()));
  // Checking the reference is enough, because an authority it carries replaces the one of this
  // URL.
  if (!ref || !hasProperAuthority(*ref)) return std::nullopt;
  urls::url out;
  if (!urls::resolve(parts_->url, *ref, out)) return std::nullopt;
  return URL(std::move(out));
}

URL URL::withoutFragment() const {
  urls::url copy = parts_->url;
  copy.remove_fragment();
  return URL(std::move(copy));
}

std::string URL::origin() const {
  // Built in one string: every request's origin is looked up, once per hop.
  const auto& url = parts_->url;
  const std::string_view scheme = url.scheme();
  const std::string host = url.has_authority() ? std::string(url.host_address()) : std::string();
  int port = -1;
  if (url.has_port() && !url.port().empty()) {
    port = static_cast<int>(url.port_number());
  } else if (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "ws")) {
    port = 80;
  } else if (equalsIgnoringCase(scheme, "https") || equalsIgnoringCase(scheme, "wss")) {
    port = 443;
  }
  std::string out;
  // The 16 spare characters cover "://", the colon and the port digits, so the appends below need
  // no reallocation.
  out.reserve(scheme.size() + host.size() + 16);
  for (const char c : scheme)
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  out.append("://");
  for (const char c : host)
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

}  // namespace platform
