/*
 * Derives what callers want to know about a response from its URL and header fields: media type,
 * charset, length, a file name and a short status text. Constructing an HTTPURLResponse reads
 * Content-Length and Content-Type once and stores the results in the base class, while the file
 * name is worked out anew on each call. parseHeaderValueParameters splits both Content-Type and
 * Content-Disposition, and every name taken from a header or URL passes through safeFileName
 * before it is returned.
 */
#include "platform/urlsession/url_response.h"

#include <charconv>

#include "platform/urlsession/http_header_fields.h"

namespace platform {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes valid escapes and copies everything else as it is: "%41" becomes 4 * 16 + 1 = 65, "A",
// while "100%" and "%zz" stay unchanged. The result is raw bytes that may include slashes or
// control characters, so callers must filter after decoding, not before.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The field's value as stored, without a copy; nullptr when absent.
const std::string* fieldValue(const HTTPHeaderFields& headers, std::string_view name) {
  for (const auto& [fieldName, value] : headers.fields()) {
    if (equalsIgnoringCase(fieldName, name)) return &value;
  }
  return nullptr;
}

// The media type (lower case, without parameters) and the charset parameter
// (lower case) of the Content-Type field, read in one pass.
struct ContentType {
  std::optional<std::string> mimeType;
  std::optional<std::string> charset;
};

// For "Text/HTML; Charset=UTF-8" this gives "text/html" and "utf-8". An empty type or charset is
// left unset rather than stored as an empty string.
ContentType contentTypeOf(const HTTPHeaderFields& headers) {
  const std::string* type = fieldValue(headers, "Content-Type");
  if (!type) return {};
  auto parsed = parseHeaderValueParameters(*type);
  ContentType out;
  if (!parsed.value.empty()) out.mimeType = std::move(parsed.value);
  const auto it = parsed.parameters.find("charset");
  if (it != parsed.parameters.end() && !it->second.empty()) out.charset = lowercased(it->second);
  return out;
}

// Accepts only a whole, non-negative decimal number that fits 64 bits. "12" gives 12; an empty
// value, "12, 12", "12x", "-5" or an overflowing number gives the unknown length.
std::int64_t lengthOf(const HTTPHeaderFields& headers) {
  const std::string* text = fieldValue(headers, "Content-Length");
  if (!text) return kURLResponseUnknownLength;
  const std::string_view t = trimHTTPWhitespace(*text);
  std::int64_t value = 0;
  // from_chars skips no leading whitespace and stops quietly at the first non-digit, which is why
  // the text is trimmed before and the end pointer compared after.
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || value < 0)
    return kURLResponseUnknownLength;
  return value;
}

HTTPHeaderFields joined(const std::vector<HTTPHeaderFields::Field>& fields) {
  HTTPHeaderFields out;
  for (const auto& [name, value] : fields) out.add(name, value);
  return out;
}

}  // namespace

HeaderValueParameters parseHeaderValueParameters(std::string_view text) {
  HeaderValueParameters out;
  std::size_t pos = text.find(';');
  out.value = lowercased(trimHTTPWhitespace(text.substr(0, pos)));
  while (pos != std::string_view::npos) {
    text.remove_prefix(pos + 1);
    // Quoted values may hold ';', so scan for the end of this parameter by hand.
    std::size_t i = 0;
    bool quoted = false;
    for (; i < text.size(); ++i) {
      // For a remainder of filename="a;b.txt" the first quote sets the flag, so the inner
      // semicolon does not end the parameter. A backslash inside quotes skips the next character,
      // so an escaped quote does not close the value.
      if (text[i] == '"') quoted = !quoted;
      if (text[i] == '\\' && quoted)
        ++i;
      else if (text[i] == ';' && !quoted)
        break;
    }
    const std::string_view item = trimHTTPWhitespace(text.substr(0, i));
    // Must be set before the continue below, or an item without "=" would leave a stale position.
    // A trailing backslash can push i past the end, which also counts as finished.
    pos = i < text.size() ? i : std::string_view::npos;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = lowercased(trimHTTPWhitespace(item.substr(0, eq)));
    std::string_view raw = trimHTTPWhitespace(item.substr(eq + 1));
    std::string value;
    // The size check keeps a lone quote from counting as both opening and closing, which would
    // make size - 2 wrap around.
    if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
      raw = raw.substr(1, raw.size() - 2);
      for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
        value.push_back(raw[k]);
      }
    } else {
      value = std::string(raw);
    }
    // emplace keeps the existing entry, so the first of several parameters with the same name
    // wins.
    out.parameters.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> safeFileName(std::string_view name) {
  // Only the last component of anything that looks like a path is kept.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (char c : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be dropped as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  const std::string_view trimmed = trimHTTPWhitespace(out);
  // The view points into out, so a separate string is built before out is replaced. Leading dots
  // go only after this trim, so " .profile" becomes "profile" and ".." becomes empty, which yields
  // none.
  out = std::string(trimmed);
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.empty()) return std::nullopt;
  if (out.size() > 255) out.resize(255);
  return out;
}

URLResponse::URLResponse(URL url, std::optional<std::string> mimeType, std::int64_t length,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      mimeType_(std::move(mimeType)),
      expectedContentLength_(length),
      textEncodingName_(std::move(textEncodingName)) {}

std::string URLResponse::suggestedFilename() const {
  if (auto name = safeFileName(url_.lastPathComponent()); name && *name != "/") return *name;
  return "Unknown";
}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 const std::vector<HTTPHeaderFields::Field>& headers)
    : HTTPURLResponse(std::move(url), statusCode, std::move(httpVersion), joined(headers)) {}

HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 std::vector<HTTPHeaderFields::Field>&& headers)
    : HTTPURLResponse(std::move(url), statusCode, std::move(httpVersion),
                      HTTPHeaderFields::joining(std::move(headers))) {}

// The base class is initialised first, so lengthOf still sees the full header fields before they
// are moved into headers_. The content type is read in the body, and must come from headers_
// because the parameter has been moved from by then.
HTTPURLResponse::HTTPURLResponse(URL url, int statusCode, std::string httpVersion,
                                 HTTPHeaderFields headers)
    : URLResponse(std::move(url), std::nullopt, lengthOf(headers), std::nullopt),
      statusCode_(statusCode),
      httpVersion_(std::move(httpVersion)),
      headers_(std::move(headers)) {
  auto contentType = contentTypeOf(headers_);
  mimeType_ = std::move(contentType.mimeType);
  textEncodingName_ = std::move(contentType.charset);
}

// Tries filename*, then filename, then the URL, moving on whenever a candidate is absent or
// safeFileName leaves nothing of it.
std::string HTTPURLResponse::suggestedFilename() const {
  if (const auto disposition = headers_.value("Content-Disposition")) {
    const auto parsed = parseHeaderValueParameters(*disposition);
    if (const auto it = parsed.parameters.find("filename*"); it != parsed.parameters.end()) {
      // RFC 5987: charset'language'percent-encoded; only UTF-8 and ASCII are used.
      const std::string& v = it->second;
      const auto first = v.find('\'');
      const auto second = first == std::string::npos ? first : v.find('\'', first + 1);
      // For "UTF-8''a%20b.txt" the quotes are at 5 and 6, the charset is "utf-8" and the rest
      // decodes to "a b.txt". With fewer than two quotes the plain filename is tried instead.
      if (second != std::string::npos) {
        const std::string charset = lowercased(v.substr(0, first));
        if (charset == "utf-8" || charset == "us-ascii") {
          if (auto name = safeFileName(percentDecode(v.substr(second + 1)))) return *name;
        }
      }
    }
    if (const auto it = parsed.parameters.find("filename"); it != parsed.parameters.end()) {
      if (auto name = safeFileName(it->second)) return *name;
    }
  }
  return URLResponse::suggestedFilename();
}

std::string HTTPURLResponse::localizedString(int statusCode) {
  switch (statusCode) {
    case 100:
      return "continue";
    case 101:
      return "switching protocols";
    case 200:
      return "no error";
    case 201:
      return "created";
    case 202:
      return "accepted";
    case 203:
      return "non-authoritative information";
    case 204:
      return "no content";
    case 205:
      return "reset content";
    case 206:
      return "partial content";
    case 300:
      return "multiple choices";
    case 301:
      return "moved permanently";
    case 302:
      return "found";
    case 303:
      return "see other";
    case 304:
      return "not modified";
    case 305:
      return "needs proxy";
    case 307:
      return "temporarily redirected";
    case 308:
      return "permanently redirected";
    case 400:
      return "bad request";
    case 401:
      return "unauthorized";
    case 402:
      return "payment required";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 406:
      return "unacceptable";
    case 407:
      return "proxy authentication required";
    case 408:
      return "request timed out";
    case 409:
      return "conflict";
    case 410:
      return "no longer exists";
    case 411:
      return "length required";
    case 412:
      return "precondition failed";
    case 413:
      return "request too large";
    case 414:
      return "requested URL too long";
    case 415:
      return "unsupported media type";
    case 416:
      return "requested range not satisfiable";
    case 417:
      return "expectation failed";
    case 429:
      return "too many requests";
    case 500:
      return "internal server error";
    case 501:
      return "unimplemented";
    case 502:
      return "bad gateway";
    case 503:
      return "service unavailable";
    case 504:
      return "gateway timed out";
    case 505:
      return "unsupported version";
    default:
      break;
  }
  // Codes without a text of their own fall back to their class: 299 gives "success" and 418
  // "client error".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  // Numbers outside 100 to 599, such as 0 or 999, end here.
  return "server error";
}

}  // namespace platform
