/*
 * Decides which feed addresses may be fetched, reads the fetched document into an UpdateFeedEntry
 * and compares versions. isUsableUpdateFeedURL() checks the address, parseVersion() and
 * isHttpsPage() the two members of the document. An entry from parseUpdateFeed() therefore has a
 * version that compareVersions() can order and a page that is https.
 */
#include "app/update_feed.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace pexamo {
namespace {

constexpr std::size_t kMaxVersionComponents = 8;
// Nine digits are at most 999999999, which fits even a 32-bit unsigned long, so a component cannot
// overflow.
constexpr std::size_t kMaxComponentDigits = 9;

std::string lowercase(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isLoopbackHost(std::string_view host) {
  const std::string lower = lowercase(host);
  if (lower == "localhost" || lower == "::1" || lower == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (lower.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t start = 0;
  while (start <= lower.size()) {
    const std::size_t dot = std::min(lower.find('.', start), lower.size());
    unsigned value = 0;
    const char* first = lower.data() + start;
    const char* last = lower.data() + dot;
    const auto [end, failure] = std::from_chars(first, last, value);
    if (first == last || failure != std::errc() || end != last || value > 255) return false;
    ++parts;
    start = dot + 1;
  }
  return parts == 4;
}

bool endsWithInvalidDomain(std::string_view host) {
  std::string lower = lowercase(host);
  while (!lower.empty() && lower.back() == '.') lower.pop_back();
  // "feed.invalid." has lost its final dot by now, so it counts too; "notinvalid" does not, for
  // want of a dot before the label.
  return lower == "invalid" ||
         (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

// Boost.URL 1.81 accepts "http://127.0.0.1.example.com/" as host "127.0.0.1"
// with the path ".example.com/"; a path after an authority must start with
// '/', so such a text is refused rather than read differently from libcurl.
bool hasWellFormedPath(const boost::urls::url_view& url) {
  const std::string_view path = url.encoded_path();
  return path.empty() || path.front() == '/';
}

bool isHttpsPage(std::string_view text) {
  // An absolute URI in the sense of RFC 3986 has no fragment, so a page address with "#" is
  // refused as well.
  const auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed || !hasWellFormedPath(*parsed)) return false;
  return lowercase(parsed->scheme()) == "https" && parsed->has_authority() &&
         !parsed->has_userinfo() && !parsed->encoded_host().empty();
}

}  // namespace

std::optional<std::vector<unsigned long>> parseVersion(std::string_view text) {
  std::vector<unsigned long> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::string_view part = text.substr(start, dot - start);
    // A part is empty for an empty text, a leading or trailing dot, or two dots in a row.
    if (part.empty() || part.size() > kMaxComponentDigits) return std::nullopt;
    unsigned long value = 0;
    const auto [end, failure] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (failure != std::errc() || end != part.data() + part.size()) return std::nullopt;
    components.push_back(value);
    if (components.size() > kMaxVersionComponents) return std::nullopt;
    if (dot == text.size()) break;
    start = dot + 1;
  }
  return components;
}

int compareVersions(std::string_view a, std::string_view b) {
  const auto left = parseVersion(a);
  const auto right = parseVersion(b);
  // Two invalid versions count as equal.
  if (!left || !right) return left ? 1 : (right ? -1 : 0);
  const std::size_t count = std::max(left->size(), right->size());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned long x = i < left->size() ? (*left)[i] : 0;
    const unsigned long y = i < right->size() ? (*right)[i] : 0;
    // Components compare as numbers, so 1.10 is newer than 1.9.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<UpdateFeedEntry> parseUpdateFeed(std::string_view document, UpdateFeedError* error) {
  // `error` may be null, and it is left untouched on success.
  const auto fail = [error](UpdateFeedError reason) -> std::optional<UpdateFeedEntry> {
    if (error) *error = reason;
    return std::nullopt;
  };
  if (document.size() > kMaxUpdateFeedBytes) return fail(UpdateFeedError::tooLarge);
  // No exceptions: a parse error's text would quote the document.
  const nlohmann::json json = nlohmann::json::parse(document, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(UpdateFeedError::malformed);
  const auto version = json.find("version");
  // The type test has to come before get_ref(), which throws for a value that is not a string.
  if (version == json.end() || !version->is_string() ||
      !parseVersion(version->get_ref<const std::string&>())) {
    return fail(UpdateFeedError::badVersion);
  }
  const auto page = json.find("download_page");
  if (page == json.end() || !page->is_string() ||
      !isHttpsPage(page->get_ref<const std::string&>())) {
    return fail(UpdateFeedError::badDownloadPage);
  }
  return UpdateFeedEntry{version->get<std::string>(), page->get<std::string>()};
}

bool isUsableUpdateFeedURL(std::string_view url) {
  if (url.empty()) return false;
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() ||
      !hasWellFormedPath(*parsed)) {
    return false;
  }
  const std::string host = std::string(parsed->host_address());
  if (host.empty() || endsWithInvalidDomain(host)) return false;
  const std::string scheme = lowercase(parsed->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

}  // namespace pexamo
