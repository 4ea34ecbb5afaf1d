/*
 * Builds the multi-line diagnostic texts from small blocks, each of which starts at column zero. A
 * block placed inside another goes through indented(), so nesting depth comes from how the calls
 * are stacked and not from a level counter. The two debug functions at the end join the request,
 * response, timing and result blocks, with "None" standing for absent parts. Header values and
 * URLs pass through masking on their way into the text.
 */
#include "net/core/response_description.h"

#include <chrono>

#include "net/core/pn_error.h"
#include "net/core/utf8_text.h"
#include "platform/urlsession/secret_header_names.h"

namespace pneumatic {
namespace {

// Shifts every line but the first, because callers write the first line's indent themselves:
// "a\nb" becomes "a\n    b". Applied twice, it moves the later lines by eight spaces.
std::string indented(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

// Text made only of white space gives an empty string. For " ab\n" first is 1 and last is 2, so
// two characters are kept.
std::string trimmed(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Read in place: a response body is never copied to be described.
std::string describeBody(const Bytes* body, const HTTPHeaders& headers) {
  // A missing body and an empty one read the same.
  if (!body || body->empty()) return "[Body]: None";
  const std::string size = "[Body]: " + std::to_string(body->size()) + " bytes";
  // Checked before any decoding, so a huge body costs nothing but its size text; a body of exactly
  // the maximum length may still be printed.
  if (body->size() > kMaximumPrintableBodyLength) return size;
  std::optional<std::string> contentType;
  for (const auto& header : headers) {
    // Compares the normalised key, so the spelling of the header name does not matter; the first
    // match wins.
    if (headerNameKey(header.name) == "content-type") {
      contentType = header.value;
      break;
    }
  }
  // Without a declared type the bytes might be binary, so only the size is shown.
  if (!contentType) return size;
  const bool printable = contentType->find("json") != std::string::npos ||
                         contentType->find("xml") != std::string::npos ||
                         contentType->find("text") != std::string::npos;
  if (!printable) return size;
  // Trimming comes first, as a trailing newline would otherwise leave a line holding nothing but
  // the indent.
  return "[Body]:\n    " + indented(trimmed(decodeUTF8Replacing(*body)));
}

}  // namespace

std::string headersDescription(const HTTPHeaders& headers) {
  if (headers.isEmpty()) return "[Headers]: None";
  std::string lines;
  // Sorting a copy gives a stable text whatever order the headers were added in, and leaves the
  // argument untouched.
  const HTTPHeaders sorted = headers.sorted();
  for (std::size_t i = 0; i < sorted.count(); ++i) {
    // The newline goes between entries only, so the block does not end in an empty line.
    if (i > 0) lines += '\n';
    const auto& header = sorted[i];
    lines +=
        header.name + ": " + (platform::isSecretHeaderName(header.name) ? "***" : header.value);
  }
  return "[Headers]:\n    " + indented(lines);
}

std::string bodyDescription(const std::optional<Bytes>& body, const HTTPHeaders& headers) {
  // Passes a pointer so that the optional's bytes are not copied; null stands for no body.
  return describeBody(body ? &*body : nullptr, headers);
}

std::string requestDescription(const platform::URLRequest& request) {
  const std::string url = request.url ? maskedURLText(*request.url) : std::string("(no URL)");
  // Built once for two uses: the header block, and the content type that decides how the body is
  // shown.
  const HTTPHeaders headers(request.allHTTPHeaderFields);
  return "[Request]: " + request.httpMethod + " " + url + "\n    " +
         indented(headersDescription(headers)) + "\n    " +
         indented(bodyDescription(request.httpBody, headers));
}

std::string responseHeaderDescription(const platform::HTTPURLResponse& response) {
  return "[Response]:\n    [Status Code]: " + std::to_string(response.statusCode()) + "\n    " +
         indented(headersDescription(HTTPHeaders(response.headerFields())));
}

std::string networkDurationDescription(const std::optional<platform::URLSessionTaskMetrics>& m) {
  if (!m) return "None";
  // Converts the clock's own unit to fractional seconds, so 250 ms becomes 0.25.
  const double seconds = std::chrono::duration<double>(m->taskInterval.duration).count();
  return platform::coding::shortestText(seconds) + "s";
}

std::string dataResponseDebugDescription(
    const std::optional<platform::URLRequest>& request,
    const std::shared_ptr<const platform::HTTPURLResponse>& response, const SharedBytes& data,
    const std::optional<platform::URLSessionTaskMetrics>& metrics, double serializationDuration,
    const std::string& result) {
  // Without a request the remaining parts are dropped, even if they are set.
  if (!request) return "[Request]: None\n[Result]: " + result;
  std::string responseText = "[Response]: None";
  if (response) {
    // The body sits inside the response block and is judged by the response's content type, not by
    // that of the request.
    responseText =
        responseHeaderDescription(*response) + "\n    " +
        indented(describeBody(data ? &*data : nullptr, HTTPHeaders(response->headerFields())));
  }
  return requestDescription(*request) + "\n" + responseText +
         "\n[Network Duration]: " + networkDurationDescription(metrics) +
         "\n[Serialization Duration]: " + platform::coding::shortestText(serializationDuration) +
         "s\n[Result]: " + result;
}

std::string downloadResponseDebugDescription(
    const std::optional<platform::URLRequest>& request,
    const std::shared_ptr<const platform::HTTPURLResponse>& response,
    const std::optional<platform::URL>& fileURL, const std::optional<Bytes>& resumeData,
    const std::optional<platform::URLSessionTaskMetrics>& metrics, double serializationDuration,
    const std::string& result) {
  if (!request) return "[Request]: None\n[Result]: " + result;
  const std::string responseText =
      response ? responseHeaderDescription(*response) : std::string("[Response]: None");
  // No body block here: the file is named by its path and the resume data by its length, so
  // neither content is printed.
  return requestDescription(*request) + "\n" + responseText +
         "\n[File URL]: " + (fileURL ? fileURL->filePath().string() : std::string("None")) +
         "\n[Resume Data]: " +
         (resumeData ? std::to_string(resumeData->size()) + " bytes" : std::string("None")) +
         "\n[Network Duration]: " + networkDurationDescription(metrics) +
         "\n[Serialization Duration]: " + platform::coding::shortestText(serializationDuration) +
         "s\n[Result]: " + result;
}

}  // namespace pneumatic
