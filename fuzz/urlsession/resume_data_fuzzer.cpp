// Arbitrary bytes as download resume data: decoding never crashes, and what
// it accepts is safe to act on (an http(s) GET with safe fields, a validator,
// a positive byte count, one plain file name) and survives a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/urlsession/http_header_fields.h"
#include "platform/urlsession/resume_data.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void checkAccepted(const platform::detail::ResumeData& data) {
  check(data.request.url.has_value());
  const std::string scheme = data.request.url->scheme();
  check(scheme == "http" || scheme == "https");
  check(data.request.url->host().has_value());
  check(!data.request.invalidityReason());
  check(data.bytesReceived > 0);
  check(data.entityTag || data.lastModified);
  if (data.entityTag) check(platform::isSafeHeaderValue(*data.entityTag));
  if (data.lastModified) check(platform::isSafeHeaderValue(*data.lastModified));
  const std::string& file = data.partialFileName;
  check(!file.empty() && file.front() != '.');
  check(file.find('/') == std::string::npos && file.find('\\') == std::string::npos);
  check(file.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Bytes bytes(data, data + size);
  std::string reason;
  const auto decoded = platform::detail::decodeResumeData(bytes, &reason);
  if (!decoded) {
    check(!reason.empty());
    return 0;
  }
  checkAccepted(*decoded);
  const auto again = platform::detail::decodeResumeData(encodeResumeData(*decoded), &reason);
  check(again.has_value());
  check(again->request.url->absoluteString() == decoded->request.url->absoluteString());
  check(again->bytesReceived == decoded->bytesReceived);
  check(again->expectedLength == decoded->expectedLength);
  check(again->partialFileName == decoded->partialFileName);
  check(again->entityTag == decoded->entityTag && again->lastModified == decoded->lastModified);
  check(again->request.allHTTPHeaderFields.fields() ==
        decoded->request.allHTTPHeaderFields.fields());
  return 0;
}
