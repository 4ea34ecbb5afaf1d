/*
 * Turns the state of an interrupted download into JSON bytes and back, and prepares the directory
 * for partial files. The encoder writes what it is given without checking it; the decoder checks
 * the marker and version first, then the entries one after another, and stops at the first one it
 * must refuse. A record with no validator or with zero received bytes can therefore be encoded but
 * not decoded again.
 */
#include "platform/urlsession/resume_data.h"

#include <nlohmann/json.hpp>

#include "platform/system/private_directory.h"

namespace platform::detail {
namespace {

// The decoder compares both constants for equality, so changing either one makes it refuse all
// resume data written before the change.
constexpr std::string_view kFormat = "pexamo.download-resume";
constexpr int kVersion = 1;

// Accepts 1 to 200 ASCII letters, digits, '-', '_' and '.', with no leading dot. "a1.part" passes;
// "../a" fails because of its slash and ".a" because of its first character, so a name cannot lead
// out of the directory it is joined to.
bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return name.front() != '.';
}

}  // namespace

std::filesystem::path partialDownloadDirectory(std::string* reason) {
  std::error_code error;
  const auto base = system::userPrivateDirectory(&error);
  if (base.empty()) {
    if (reason) *reason = "no private directory: " + error.message();
    return {};
  }
  const auto dir = base / "downloads";
  // A directory that cannot be made private yields an empty path, so callers must test for that
  // before joining a file name to it.
  if (!system::ensurePrivateDirectory(dir, &error)) {
    if (reason) *reason = "partial-download directory refused: " + error.message();
    return {};
  }
  return dir;
}

Bytes encodeResumeData(const ResumeData& data) {
  // Created as an array so that a request without header fields still encodes as [], which the
  // decoder requires; a plain default value would be null.
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : data.request.allHTTPHeaderFields.fields()) {
    headers.push_back({name, value});
  }
  nlohmann::ordered_json doc = {
      {"format", kFormat},
      {"version", kVersion},
      {"url", data.request.url ? data.request.url->absoluteString() : ""},
      {"headers", headers},
      {"timeout", data.request.timeoutInterval},
      {"cachePolicy", static_cast<int>(data.request.cachePolicy)},
      {"cookies", data.request.httpShouldHandleCookies},
      {"bytesReceived", data.bytesReceived},
      {"expectedLength", data.expectedLength},
      {"file", data.partialFileName},
  };
  if (data.entityTag) doc["etag"] = *data.entityTag;
  if (data.lastModified) doc["lastModified"] = *data.lastModified;
  // The replace handler substitutes invalid UTF-8, for example in a header value; the default
  // handler would throw from dump.
  const std::string text =
      doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return Bytes(text.begin(), text.end());
}

std::optional<ResumeData> decodeResumeData(const Bytes& bytes, std::string* reason) {
  auto refuse = [&](const char* why) -> std::optional<ResumeData> {
    if (reason) *reason = why;
    return std::nullopt;
  };
  // With exceptions turned off, a syntax error gives a discarded value, so malformed bytes take
  // the same refusal path as a wrong marker.
  const auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return refuse("resume data is not in our format");
  const auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || format->get<std::string>() != kFormat)
    return refuse("resume data is not in our format");
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int>() != kVersion)
    return refuse("resume data has an unknown version");

  ResumeData out;
  const auto url = doc.find("url");
  if (url == doc.end() || !url->is_string()) return refuse("resume data names no URL");
  const auto parsed = URL::parse(url->get<std::string>());
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || !parsed->host())
    return refuse("resume data names no http(s) URL");
  out.request = URLRequest(*parsed);
  const auto headers = doc.find("headers");
  if (headers == doc.end() || !headers->is_array()) return refuse("resume data has no header list");
  for (const auto& h : *headers) {
    if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
      return refuse("resume data has a malformed header");
    out.request.allHTTPHeaderFields.set(h[0].get<std::string>(), h[1].get<std::string>());
  }
  // Runs once all header fields are in place, so that it judges the complete request.
  if (out.request.invalidityReason()) return refuse("resume data has an unsafe header");
  // Timeout and cookie handling are optional: a missing or mistyped entry, or a timeout of 0,
  // leaves the request's default.
  if (const auto t = doc.find("timeout"); t != doc.end() && t->is_number() && t->get<double>() > 0)
    out.request.timeoutInterval = t->get<double>();
  if (const auto c = doc.find("cookies"); c != doc.end() && c->is_boolean())
    out.request.httpShouldHandleCookies = c->get<bool>();

  const auto received = doc.find("bytesReceived");
  // A count of 0 is refused as well, since there would be nothing to continue from.
  if (received == doc.end() || !received->is_number_integer() || received->get<std::int64_t>() <= 0)
    return refuse("resume data has no received byte count");
  out.bytesReceived = received->get<std::int64_t>();
  if (const auto e = doc.find("expectedLength"); e != doc.end() && e->is_number_integer())
    out.expectedLength = e->get<std::int64_t>();
  if (const auto e = doc.find("etag"); e != doc.end() && e->is_string())
    out.entityTag = e->get<std::string>();
  if (const auto l = doc.find("lastModified"); l != doc.end() && l->is_string())
    out.lastModified = l->get<std::string>();
  // One validator is enough. With neither, there would be no way to tell whether the server still
  // has the same content as the partial file.
  if (!out.entityTag && !out.lastModified) return refuse("resume data has no validator");
  // The validators are kept outside the request, so its own check above did not cover them.
  if ((out.entityTag && !isSafeHeaderValue(*out.entityTag)) ||
      (out.lastModified && !isSafeHeaderValue(*out.lastModified)))
    return refuse("resume data has an unsafe validator");
  const auto file = doc.find("file");
  if (file == doc.end() || !file->is_string() || !isPlainName(file->get<std::string>()))
    return refuse("resume data names no partial file of ours");
  out.partialFileName = file->get<std::string>();
  return out;
}

}  // namespace platform::detail
