// Internal: resume data of an interrupted download, in our own format.
//
// The bytes are a JSON document with a format marker and version. Reading
// checks everything: the marker, the version, the request (absolute http(s)
// URL, GET, safe header fields), the validator (ETag or Last-Modified), the
// byte count, and the partial file, which must be one plain name inside the
// user's private partial-download directory. Anything else is refused with a
// reason; resume data never names a file outside that directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/urlsession/url_request.h"

namespace platform::detail {

struct ResumeData {
  URLRequest request;  // the original GET
  std::optional<std::string> entityTag;
  std::optional<std::string> lastModified;
  std::int64_t bytesReceived = 0;
  std::int64_t expectedLength = -1;
  std::string partialFileName;
};

Bytes encodeResumeData(const ResumeData& data);
// None with a reason when the bytes are not resume data of ours.
std::optional<ResumeData> decodeResumeData(const Bytes& bytes, std::string* reason);

// The per-user 0700 directory that holds partial downloads; empty (with a
// reason) when it cannot be made private.
std::filesystem::path partialDownloadDirectory(std::string* reason = nullptr);

}  // namespace platform::detail
