// MultipartFormData: builds a "multipart/form-data" body from named parts
// (bytes, files, input streams). Appending only records parts; the body is
// produced at the end, whole in memory (encode) or streamed into a new file
// (writeEncodedData).
//
// Append failures are not thrown: the first one is kept in bodyPartError()
// and thrown when the body is built. Names, file names and MIME types are
// written with CR, LF and '"' as %0D, %0A and %22, so that no text of a
// caller's can end a part header early or add one.
//
// The object takes no lock: one thread at a time may use it (a sharing caller
// serialises access). It owns its parts and their streams; each stream is
// read once, when the body is built. Open to subclassing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/core/http_headers.h"
#include "net/core/pn_error.h"
#include "platform/foundation/file_manager.h"
#include "platform/foundation/stream.h"
#include "platform/urlsession/url.h"

namespace pneumatic {

class MultipartFormData {
 public:
  // The default in-memory limit of multipart uploads: ten million bytes.
  static constexpr std::uint64_t encodingMemoryThreshold = 10'000'000;

  // One part: its headers, in order, and the stream that must yield exactly
  // bodyContentLength bytes. Encoding marks the first and the last part.
  class BodyPart final {
   public:
    BodyPart(HTTPHeaders headers, std::shared_ptr<platform::InputStream> bodyStream,
             std::uint64_t bodyContentLength)
        : headers(std::move(headers)),
          bodyStream(std::move(bodyStream)),
          bodyContentLength(bodyContentLength) {}

    HTTPHeaders headers;
    std::shared_ptr<platform::InputStream> bodyStream;
    std::uint64_t bodyContentLength;
    bool hasInitialBoundary = false;
    bool hasFinalBoundary = false;
  };

  // Without a boundary, a random one (randomBoundary()). The file manager
  // must outlive the object.
  explicit MultipartFormData(
      const platform::FileManager& fileManager = platform::FileManager::defaultManager(),
      std::optional<std::string> boundary = std::nullopt);
  virtual ~MultipartFormData();
  MultipartFormData(const MultipartFormData&) = delete;
  MultipartFormData& operator=(const MultipartFormData&) = delete;

  // "multipart/form-data; boundary=<boundary>", built on first read and kept;
  // a caller may replace it.
  virtual std::string contentType();
  virtual void setContentType(std::string contentType);

  const std::string& boundary() const { return boundary_; }
  const platform::FileManager& fileManager() const { return fileManager_; }
  const std::vector<std::shared_ptr<BodyPart>>& bodyParts() const { return bodyParts_; }
  const std::optional<PNError>& bodyPartError() const { return bodyPartError_; }
  // The chunk size of writeEncodedData (1024 by default; at least 1).
  std::ptrdiff_t streamBufferSize() const { return streamBufferSize_; }
  void setStreamBufferSize(std::ptrdiff_t size) { streamBufferSize_ = size > 0 ? size : 1; }

  // The sum of the parts' body lengths (no boundaries, no headers).
  virtual std::uint64_t contentLength() const;

  // A part that reads `data`.
  virtual void appendData(std::vector<std::uint8_t> data, std::string_view name,
                          std::optional<std::string> fileName = std::nullopt,
                          std::optional<std::string> mimeType = std::nullopt);
  // A file part named after the URL's last path component, typed by its
  // extension; a URL without a file name or extension records
  // bodyPartFilenameInvalid.
  virtual void appendFile(const platform::URL& fileURL, std::string_view name);
  // A part that streams the file, after the file checks (file URL, reachable,
  // a regular file, its size known, readable).
  virtual void appendFileNamed(const platform::URL& fileURL, std::string_view name,
                               std::string_view fileName, std::string_view mimeType);
  // A part over the caller's stream, which must yield `length` bytes.
  virtual void appendStream(std::shared_ptr<platform::InputStream> stream, std::uint64_t length,
                            std::string_view name, std::string_view fileName,
                            std::string_view mimeType);
  // The common end of every append.
  virtual void appendBodyPart(std::shared_ptr<platform::InputStream> stream, std::uint64_t length,
                              HTTPHeaders headers);

  // The whole body. Throws PNError (multipartEncodingFailed, or the first
  // append failure).
  virtual std::vector<std::uint8_t> encode();
  // Writes the whole body to a new file (created exclusively, mode 0600; an
  // existing item is never touched). Throws PNError; after a failure nothing
  // is left at the URL that this call made.
  virtual void writeEncodedData(const platform::URL& fileURL);

  // "pneumatic.boundary." followed by 16 lower-case hexadecimal digits from
  // the system's random source.
  static std::string randomBoundary();
  // Content-Disposition (with the file name when given), then Content-Type
  // when a MIME type is given.
  static HTTPHeaders contentHeaders(std::string_view name,
                                    const std::optional<std::string>& fileName = std::nullopt,
                                    const std::optional<std::string>& mimeType = std::nullopt);
  // The system's type for the extension, else "application/octet-stream".
  static std::string mimeType(std::string_view pathExtension);

 protected:
  // One part, encoded: its boundary line, header block, body and (when last)
  // the final boundary. Throws PNError.
  virtual std::vector<std::uint8_t> encodeBodyPart(BodyPart& part);
  // Keeps the first failure; later ones are dropped.
  virtual void setBodyPartError(PNError::MultipartEncodingFailureReason reason);

 private:
  void markBoundaries();

  std::optional<std::string> contentType_;
  const std::string boundary_;
  const platform::FileManager& fileManager_;
  std::vector<std::shared_ptr<BodyPart>> bodyParts_;
  std::optional<PNError> bodyPartError_;
  std::ptrdiff_t streamBufferSize_ = 1024;
};

// The text of one boundary line of a body.
namespace multipart {
enum class BoundaryKind { initial, encapsulated, final };
std::string boundaryText(BoundaryKind kind, std::string_view boundary);
// "name: value" CRLF for each header, then CRLF; CR, LF and NUL inside a name
// or value are written as %0D, %0A and %00.
std::string headerBlock(const HTTPHeaders& headers);
// CR, LF and '"' as %0D, %0A and %22, for a quoted disposition parameter.
std::string escapedQuotedText(std::string_view text);
}  // namespace multipart

}  // namespace pneumatic
