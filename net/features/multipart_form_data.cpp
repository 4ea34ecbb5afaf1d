/*
 * Collects the parts of a multipart form and builds the text that surrounds them. Data, files and
 * caller streams are all reduced to a stream, a length and headers, and meet in appendBodyPart. A
 * file is checked first; when a check fails, an error is recorded and no part is added, so the
 * append itself returns normally. The boundary is fixed at construction and shared by the content
 * type and the delimiter lines. Quoted parameters are escaped when the headers are made, and
 * header text once more when it is written out.
 */
#include "net/features/multipart_form_data.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "net/features/mime_types.h"

namespace pneumatic {
namespace {

using MultipartReason = PNError::MultipartEncodingFailureReason;

MultipartReason reasonFor(MultipartReason::Kind kind, const platform::URL& url,
                          std::optional<platform::Error> error = std::nullopt) {
  return MultipartReason{kind, url, std::move(error)};
}

// Reads straight into the bytes of value; a short read or an interrupting signal only means
// another round for the remaining bytes.
std::uint64_t randomWord() {
  std::uint64_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t filled = 0;
  while (filled < sizeof value) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof value - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // The kernel's source is always there on the systems we run on; a
      // missing one must not yield a guessable boundary silently.
      std::perror("getrandom");
      std::abort();
    }
  }
  return value;
}

// The path extension as the platform sees it: the text after the last dot of
// the last component, none for a name that only starts with a dot.
std::string pathExtension(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  // "a.tar.gz" gives "gz" and ".profile" gives nothing. A name ending in a dot also gives an empty
  // string, since substr at the very end is valid.
  if (dot == std::string::npos || dot == 0) return {};
  return fileName.substr(dot + 1);
}

}  // namespace

namespace multipart {

// The CRLF in front of the later delimiters belongs to the delimiter, not to the preceding body,
// so a part's bytes need no line end of their own. The initial form has none because nothing
// precedes it.
std::string boundaryText(BoundaryKind kind, std::string_view boundary) {
  switch (kind) {
    case BoundaryKind::initial:
      return "--" + std::string(boundary) + "\r\n";
    case BoundaryKind::encapsulated:
      return "\r\n--" + std::string(boundary) + "\r\n";
    case BoundaryKind::final:
      return "\r\n--" + std::string(boundary) + "--\r\n";
  }
  return {};
}

namespace {
void appendHeaderText(std::string& out, std::string_view text) {
  // The explicit length 3 is needed: built from the plain literal, the view would stop before the
  // NUL and never search for it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
    out += text;
    return;
  }
  for (const char c : text) {
    switch (c) {
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case '\0':
        out += "%00";
        break;
      default:
        out += c;
    }
  }
}
}  // namespace

std::string headerBlock(const HTTPHeaders& headers) {
  std::string out;
  // Two bytes for the closing CRLF, then four per header for ": " and its CRLF: name "A" with
  // value "b" makes 2 + 1 + 1 + 4 = 8. Escapes can make the text longer, in which case the string
  // simply grows.
  std::size_t size = 2;
  for (const auto& header : headers) size += header.name.size() + header.value.size() + 4;
  out.reserve(size);
  for (const auto& header : headers) {
    appendHeaderText(out, header.name);
    out += ": ";
    appendHeaderText(out, header.value);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// '%' passes unchanged, so the result can go through headerBlock later without being escaped
// twice. NUL is also left alone here and is dealt with there.
std::string escapedQuotedText(std::string_view text) {
  if (text.find_first_of("\r\n\"") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      case '"':
        out += "%22";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace multipart

MultipartFormData::MultipartFormData(const platform::FileManager& fileManager,
                                     std::optional<std::string> boundary)
    : boundary_(boundary ? std::move(*boundary) : randomBoundary()), fileManager_(fileManager) {}

MultipartFormData::~MultipartFormData() = default;

// The text is cached in contentType_, so a value set by the caller before the first read is
// returned as it stands and the default is never built.
std::string MultipartFormData::contentType() {
  if (!contentType_) contentType_ = "multipart/form-data; boundary=" + boundary_;
  return *contentType_;
}

// Replaces the header text only; boundary_ stays as it was, so the new text must name the same
// boundary() if a receiver is to find the parts.
void MultipartFormData::setContentType(std::string contentType) {
  contentType_ = std::move(contentType);
}

// Adds up the declared lengths and reads no stream, so it can be called before encoding without
// using up the parts.
std::uint64_t MultipartFormData::contentLength() const {
  std::uint64_t total = 0;
  for (const auto& part : bodyParts_) total += part->bodyContentLength;
  return total;
}

std::string MultipartFormData::randomBoundary() {
  char text[32];
  // Masking to 32 bits makes each half exactly eight digits, with leading zeros kept: 0x2a prints
  // as "0000002a". The 16 digits and the NUL fit well inside text.
  std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(randomWord() & 0xffffffffu),
                static_cast<unsigned>(randomWord() & 0xffffffffu));
  return std::string("pneumatic.boundary.") + text;
}

HTTPHeaders MultipartFormData::contentHeaders(std::string_view name,
                                              const std::optional<std::string>& fileName,
                                              const std::optional<std::string>& mimeType) {
  // Escaping keeps a quote in the name from closing the parameter: a"b is written as name="a%22b".
  std::string disposition = "form-data; name=\"" + multipart::escapedQuotedText(name) + "\"";
  if (fileName) disposition += "; filename=\"" + multipart::escapedQuotedText(*fileName) + "\"";
  HTTPHeaders headers;
  headers.update("Content-Disposition", std::move(disposition));
  if (mimeType) headers.update("Content-Type", *mimeType);
  return headers;
}

std::string MultipartFormData::mimeType(std::string_view pathExtension) {
  return mimeTypeForPathExtension(pathExtension);
}

void MultipartFormData::appendData(std::vector<std::uint8_t> data, std::string_view name,
                                   std::optional<std::string> fileName,
                                   std::optional<std::string> mimeType) {
  // Taken before data is moved into the stream, because a moved-from vector no longer tells the
  // size.
  const std::uint64_t length = data.size();
  appendBodyPart(platform::InputStream::withData(std::move(data)), length,
                 contentHeaders(name, fileName, mimeType));
}

void MultipartFormData::appendFile(const platform::URL& fileURL, std::string_view name) {
  const std::string fileName = fileURL.lastPathComponent();
  const std::string extension = pathExtension(fileName);
  // The type is derived from the extension, so a name like "README" is refused here;
  // appendFileNamed accepts such a file because its caller supplies both name and type.
  if (fileName.empty() || fileName == "/" || extension.empty()) {
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartFilenameInvalid, fileURL));
    return;
  }
  appendFileNamed(fileURL, name, fileName, mimeType(extension));
}

// The checks run from cheap to specific, and the first that fails records its own reason and
// returns. The part is appended only after the last one, so a refused file leaves bodyParts_
// unchanged.
void MultipartFormData::appendFileNamed(const platform::URL& fileURL, std::string_view name,
                                        std::string_view fileName, std::string_view mimeType) {
  namespace fs = std::filesystem;
  if (!fileURL.isFileURL()) {
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartURLInvalid, fileURL));
    return;
  }
  const fs::path path = fileURL.filePath();

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Saved at once, since the calls that follow may overwrite errno. It is the fallback for the
    // case where the file manager's own query reports no failure.
    const int err = errno;
    const auto attributes = fileManager_.attributesOfItem(path);
    platform::Error error =
        attributes.failure() ? *attributes.failure() : platform::Error::posix(err);
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartFileNotReachableWithError, fileURL,
                               std::move(error)));
    return;
  }

  bool isDirectory = false;
  if (!fileManager_.fileExists(path, &isDirectory) || isDirectory) {
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartFileIsDirectory, fileURL));
    return;
  }

  // The attributes of what a link points to: the stream reads the target, so
  // its size is the one that must match.
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  // If the links cannot be resolved, the query goes on with the path as given instead of failing
  // here.
  if (ec) target = path;
  const auto attributes = fileManager_.attributesOfItem(target);
  if (const auto* error = attributes.failure()) {
    setBodyPartError(
        reasonFor(MultipartReason::Kind::bodyPartFileSizeQueryFailedWithError, fileURL, *error));
    return;
  }
  // Only a regular file has a size that its stream keeps to; a device or a
  // pipe would stream without end.
  if (attributes.success()->type != platform::FileType::regular) {
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartFileSizeNotAvailable, fileURL));
    return;
  }
  // This is the size at append time, while the stream is read when the body is built, so the file
  // must keep its length in between: a file recorded at 100 bytes must still yield 100.
  const std::uint64_t size = attributes.success()->size;

  // A trial open that finds a file this process may not read while the caller is still appending.
  // The descriptor is closed straight away and the stream gets the path instead; O_CLOEXEC keeps
  // it out of a program started by another thread meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setBodyPartError(reasonFor(MultipartReason::Kind::bodyPartInputStreamCreationFailed, fileURL));
    return;
  }
  ::close(fd);

  appendBodyPart(platform::InputStream::withFile(path), size,
                 contentHeaders(name, std::string(fileName), std::string(mimeType)));
}

void MultipartFormData::appendStream(std::shared_ptr<platform::InputStream> stream,
                                     std::uint64_t length, std::string_view name,
                                     std::string_view fileName, std::string_view mimeType) {
  // The length is taken on trust from the caller; nothing is read or compared at this point.
  appendBodyPart(std::move(stream), length,
                 contentHeaders(name, std::string(fileName), std::string(mimeType)));
}

// Order of calls is order in the body. It is virtual and the other appends come through it, so an
// override sees their parts too.
void MultipartFormData::appendBodyPart(std::shared_ptr<platform::InputStream> stream,
                                       std::uint64_t length, HTTPHeaders headers) {
  bodyParts_.push_back(std::make_shared<BodyPart>(std::move(headers), std::move(stream), length));
}

void MultipartFormData::setBodyPartError(PNError::MultipartEncodingFailureReason reason) {
  // Later failures often follow from the first, so the earliest reason is kept. A recorded error
  // does not stop further parts from being added.
  if (bodyPartError_) return;
  bodyPartError_ = PNError::multipartEncodingFailed(std::move(reason));
}

// Call it once the parts are complete, as it sets flags and clears none. A single part is both
// front and back and gets both flags; an empty form returns early because front() and back() need
// an element.
void MultipartFormData::markBoundaries() {
  if (bodyParts_.empty()) return;
  bodyParts_.front()->hasInitialBoundary = true;
  bodyParts_.back()->hasFinalBoundary = true;
}

}  // namespace pneumatic
