// The body of a multipart upload, built once from a MultipartFormData: in
// memory when its content is below a threshold, else streamed into a new
// file in the process's private temporary directory.
//
// Free functions; the caller serialises access to the form (the upload holds
// it behind its lock). The file belongs to the caller, who removes it when
// the upload is done.
#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

#include "net/features/multipart_form_data.h"
#include "platform/urlsession/url.h"

namespace pneumatic {

struct MultipartBody {
  // The encoded bytes, or the file URL that holds them.
  std::variant<std::vector<std::uint8_t>, platform::URL> content;

  bool isFile() const { return std::holds_alternative<platform::URL>(content); }
  const std::vector<std::uint8_t>* data() const {
    return std::get_if<std::vector<std::uint8_t>>(&content);
  }
  const platform::URL* fileURL() const { return std::get_if<platform::URL>(&content); }
};

// The folder for form files: the file manager's private temporary directory
// joined with "org.pneumatic.manager/multipart.form.data".
std::filesystem::path multipartFormDirectory(const platform::FileManager& fileManager);

// Encodes the form in memory when its contentLength() is below
// `encodingMemoryThreshold`, else into <directory>/<new upper-case UUID>,
// created exclusively with mode 0600 in a 0700 folder. Throws the form's
// PNError, or the file manager's error when the folder cannot be made; after
// a failed write no file is left.
MultipartBody encodeMultipartBody(MultipartFormData& form, std::uint64_t encodingMemoryThreshold);

// A new random UUID in its canonical upper-case text form.
std::string randomUUIDText();

}  // namespace pneumatic
