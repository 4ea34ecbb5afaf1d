// A parsed URL (RFC 3986), as the URL-loading layer and its callers use it.
//
// An immutable value built on Boost.URL. Parsing never normalises: the text
// given is the text kept, and absoluteString() gives it back. Hosts and
// schemes compare case-insensitively where that matters (origins).
//
// Copies share the parsed form: a URL travels with every request, response,
// metric and error, and copying it costs a reference count, not two
// allocations. A moved-from URL stays the URL it was.
#pragma once

#include <boost/url/url.hpp>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class URL final {
 public:
  // An absolute URL or a relative reference; none when the text is empty or is
  // not a URI reference (spaces, stray '%', control characters...).
  static std::optional<URL> parse(std::string_view text);
  // `text` resolved against `base` (an absolute URL); none when either fails.
  static std::optional<URL> parse(std::string_view text, const URL& base);
  // A file URL for an absolute path; the path is percent-encoded as needed.
  static URL fileURL(const std::filesystem::path& path);

  URL(const URL&) = default;
  URL& operator=(const URL&) = default;

  const std::string& absoluteString() const { return parts_->text; }
  const std::string& description() const { return parts_->text; }

  bool isAbsolute() const;
  // Lower case, without ':'; empty for a relative reference.
  std::string scheme() const;
  // Decoded and without IPv6 brackets; none when the URL has no authority.
  std::optional<std::string> host() const;
  // The explicit port, if any.
  std::optional<int> port() const;
  // The explicit port, else the scheme's default (80/443 for http(s) and
  // ws(s)); -1 when there is none.
  int effectivePort() const;
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // Decoded path ("" when the URL has none).
  std::string path() const;
  std::string percentEncodedPath() const;
  // Percent-encoded query and fragment without '?'/'#'; none when absent.
  std::optional<std::string> query() const;
  std::optional<std::string> fragment() const;
  // The decoded path segments; "/" first for an absolute path.
  std::vector<std::string> pathComponents() const;
  // The last non-empty decoded segment, "/" for the root, "" for no path.
  std::string lastPathComponent() const;
  bool hasDirectoryPath() const;
  bool isFileURL() const;
  // The local path of a file URL.
  std::filesystem::path filePath() const;

  URL appendingPathComponent(std::string_view component) const;
  URL deletingLastPathComponent() const;
  // A reference (for example a Location header) resolved against this URL.
  std::optional<URL> resolving(std::string_view reference) const;
  // The URL without its fragment (what goes on the wire).
  URL withoutFragment() const;

  // "scheme://host:port" in lower case, with the effective port.
  std::string origin() const;
  bool isSameOrigin(const URL& other) const { return origin() == other.origin(); }

  const boost::urls::url& boostURL() const { return parts_->url; }

  bool operator==(const URL& other) const {
    return parts_ == other.parts_ || parts_->text == other.parts_->text;
  }
  bool operator<(const URL& other) const { return parts_->text < other.parts_->text; }

 private:
  explicit URL(boost::urls::url url);

  struct Parts {
    explicit Parts(boost::urls::url u) : url(std::move(u)), text(url.buffer()) {}
    boost::urls::url url;
    std::string text;
  };
  // Never null.
  std::shared_ptr<const Parts> parts_;
};

}  // namespace platform

template <>
struct std::hash<platform::URL> {
  std::size_t operator()(const platform::URL& url) const noexcept {
    return std::hash<std::string>{}(url.absoluteString());
  }
};
