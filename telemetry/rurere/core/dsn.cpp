/*
 * Turns a DSN text into a checked URL and derives the ingestion endpoints and a hash from it.
 * Validation trims the text, parses it, then checks scheme, host, user and path in that order and
 * reports the first one that fails. The constructor does no checking, so a URL passed to it
 * directly should already have gone through convertDsnString. The store and envelope endpoints are
 * built on first use and kept; the base endpoint and the hash are computed on each call.
 */
#include "telemetry/rurere/core/dsn.h"

#include <openssl/evp.h>

#include <boost/url/url.hpp>

#include "platform/crypto/openssl_exit.h"
#include "telemetry/rurere/core/errors.h"

namespace rurere {
namespace {

// The length of a white-space or line-break character (ASCII and the Unicode
// space separators) at `text[pos]` in UTF-8, 0 when there is none.
std::size_t spaceLengthAt(std::string_view text, std::size_t pos) {
  // Reading past the end gives 0, which matches none of the bytes tested below, so a sequence cut
  // short at the end of the text is not taken for a space.
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned c = byte(pos);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) return 3;  // U+1680
  // With the third byte this covers U+2000 to U+200A, the line and paragraph separators U+2028 and
  // U+2029, and U+202F.
  if (c == 0xE2 && byte(pos + 1) == 0x80) {
    const unsigned d = byte(pos + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(pos + 1) == 0x81 && byte(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const auto n = spaceLengthAt(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  for (;;) {
    bool cut = false;
    // UTF-8 is read from the back by trying the last 1, 2 and 3 bytes, and a cut is made only when
    // a space starts there and fills exactly that length. For "x" followed by E3 80 80, lengths 1
    // and 2 start on a continuation byte and fail, and length 3 matches, leaving "x".
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (spaceLengthAt(text, text.size() - n) == n) {
        text.remove_suffix(n);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return text;
}

std::optional<platform::URL> failWith(std::optional<platform::Error>* error, const char* message) {
  if (error != nullptr) *error = error_with_description(RurereError::invalidDsn, message);
  return std::nullopt;
}

}  // namespace

std::optional<platform::URL> RurereDsn::convertDsnString(std::string_view text,
                                                         std::optional<platform::Error>* error) {
  const auto url = platform::URL::parse(trimUnicodeSpace(text));
  // The scheme as written: only "http" and "https" exactly are accepted.
  const std::string scheme = url ? std::string(url->boostURL().scheme()) : std::string();
  // Text that does not parse at all is reported with this same message.
  if (!url || !url->boostURL().has_scheme()) {
    return failWith(error, "URL scheme of DSN is missing");
  }
  if (scheme != "http" && scheme != "https") {
    return failWith(error, "Unrecognized URL scheme in DSN");
  }
  const auto host = url->host();
  if (!host || host->empty()) return failWith(error, "Host component of DSN is missing");
  // An empty key is no key: the server would reject every envelope.
  const auto user = url->user();
  if (!user || user->empty()) return failWith(error, "User component of DSN is missing");
  // The leading slash counts as a component, so "/42" has two and a bare "/" has only one.
  if (url->pathComponents().size() < 2) {
    return failWith(error, "Project ID path component of DSN is missing");
  }
  return url;
}

std::shared_ptr<RurereDsn> RurereDsn::initWithString(std::string_view text,
                                                     std::optional<platform::Error>* error) {
  auto url = convertDsnString(text, error);
  if (!url) return nullptr;
  return std::make_shared<RurereDsn>(std::move(*url));
}

RurereDsn::RurereDsn(platform::URL url) : url_(std::move(url)) {}

platform::URL RurereDsn::getBaseEndpoint() const {
  const auto components = url_.pathComponents();
  const std::string projectId = url_.lastPathComponent();
  std::string path;
  if (components.size() >= 3) {
    // Skips the root at index 0 and the project id at the end, leaving the prefix. "/a/b/42"
    // becomes "/a/b/api/42/", and "/42" becomes "/api/42/".
    for (std::size_t i = 1; i + 1 < components.size(); ++i) {
      path += '/';
      path += components[i];
    }
  }
  path += "/api/";
  path += projectId;
  path += '/';

  const auto& source = url_.boostURL();
  // Built from an empty URL, so the user part, query and fragment of the DSN do not carry over
  // into the endpoints.
  boost::urls::url base;
  base.set_scheme(source.scheme());
  base.set_encoded_host(source.encoded_host());
  if (source.has_port()) base.set_port(source.port());
  base.set_path(path);
  auto parsed = platform::URL::parse(std::string_view(base.buffer()));
  // Every piece came from a valid URL, so the text parses again.
  return parsed ? std::move(*parsed) : url_;
}

const platform::URL& RurereDsn::getStoreEndpoint() const {
  // Threads that arrive together build the endpoint once, and the others wait for it. The returned
  // reference is valid as long as this object lives.
  std::call_once(storeOnce_, [this] {
    storeEndpoint_.emplace(getBaseEndpoint().appendingPathComponent("store/"));
  });
  return *storeEndpoint_;
}

const platform::URL& RurereDsn::getEnvelopeEndpoint() const {
  // A separate flag is needed: sharing the store flag would leave this endpoint empty whenever the
  // store endpoint was made first.
  std::call_once(envelopeOnce_, [this] {
    envelopeEndpoint_.emplace(getBaseEndpoint().appendingPathComponent("envelope/"));
  });
  return *envelopeEndpoint_;
}

std::string RurereDsn::getHash() const {
  // SHA-1 straight from OpenSSL: the digest layer would bring the keychain
  // along, which a DSN has no use for.
  const std::string& source = url_.absoluteString();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // If the digest fails, the length of 0 makes the result an empty string.
  if (EVP_Digest(source.data(), source.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    length = 0;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned char byte = digest[i];
    // High half first: the byte 0xA7 becomes "a7".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace rurere
