// Building the body of a MultipartFormData: in memory, or streamed into a new
// file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "net/features/multipart_form_data.h"
#include "platform/foundation/file_descriptor.h"

namespace pneumatic {
namespace {

using MultipartReason = PNError::MultipartEncodingFailureReason;
using multipart::BoundaryKind;

// Throws and never returns, so callers can use it as the last step of a branch. The URL and the
// underlying error are optional because not each kind of failure has both to give.
[[noreturn]] void failEncoding(MultipartReason::Kind kind,
                               std::optional<platform::URL> url = std::nullopt,
                               std::optional<platform::Error> error = std::nullopt) {
  throw PNError::multipartEncodingFailed(MultipartReason{kind, std::move(url), std::move(error)});
}

// For a read that returned a negative count. The stream's own error goes first; EIO stands in when
// it has none, so the reason carries an underlying error either way.
[[noreturn]] void failRead(const platform::InputStream& stream) {
  std::optional<platform::Error> error = stream.streamError();
  if (!error) error = platform::Error::posix(EIO, "The stream could not be read.");
  failEncoding(MultipartReason::Kind::inputStreamReadFailed, std::nullopt, std::move(error));
}

// A wrong length uses the same kind as a failed read; the underlying error, with both counts, is
// what tells the two apart.
[[noreturn]] void failLength(std::uint64_t expected, std::uint64_t read) {
  failEncoding(MultipartReason::Kind::inputStreamReadFailed, std::nullopt,
               platform::Error(PNError::UnexpectedInputStreamLength(expected, read)));
}

// Opens a part's stream and closes it however the part's encoding ends.
class OpenStream final {
 public:
  explicit OpenStream(platform::InputStream& stream) : stream_(stream) { stream_.open(); }
  ~OpenStream() { stream_.close(); }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

 private:
  // Not owned: the stream must outlive this object, whose destructor still calls it.
  platform::InputStream& stream_;
};

// Depends on the part's boundary mark, which is why both encoders call markBoundaries() before
// they write a part.
std::string boundaryLine(const MultipartFormData::BodyPart& part, std::string_view boundary) {
  return multipart::boundaryText(
      part.hasInitialBoundary ? BoundaryKind::initial : BoundaryKind::encapsulated, boundary);
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// A new file of our own: never follows a link, never opens what exists.
class ExclusiveFile final {
 public:
  explicit ExclusiveFile(const std::filesystem::path& path) : path_(path) {
    int fd;
    do {
      // O_EXCL with O_CREAT makes the check and the creation one atomic step, so of two callers
      // racing for a path only one gets it. Mode 0600 gives access to the owner alone.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    // errno is saved at once, before a later call can change it; writeEncodedData() chooses its
    // failure kind from it.
    openError_ = fd < 0 ? errno : 0;
    fd_ = platform::FileDescriptor(fd);
  }
  // Also runs while an exception unwinds, so a half-written body is closed and removed. After a
  // failed open the descriptor is empty and the path is left alone: what lies there was not made
  // here.
  ~ExclusiveFile() {
    if (fd_ && !kept_) {
      fd_.reset();
      ::unlink(path_.c_str());
    }
  }
  ExclusiveFile(const ExclusiveFile&) = delete;
  ExclusiveFile& operator=(const ExclusiveFile&) = delete;

  bool isOpen() const { return static_cast<bool>(fd_); }
  int openError() const { return openError_; }

  // Writes everything; throws outputStreamWriteFailed.
  void write(const std::uint8_t* bytes, std::size_t length) {
    // The system may take fewer bytes than offered: if it takes 6 of 10, the pointer moves by 6
    // and the next turn offers the other 4.
    while (length > 0) {
      const ssize_t n = ::write(fd_.get(), bytes, length);
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as a failure too, since retrying without progress could loop forever. It sets
      // no errno, hence EIO.
      if (n <= 0) {
        failEncoding(MultipartReason::Kind::outputStreamWriteFailed, std::nullopt,
                     platform::Error::posix(n < 0 ? errno : EIO));
      }
      bytes += n;
      length -= static_cast<std::size_t>(n);
    }
  }
  void write(std::string_view text) {
    write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // Closes and keeps the file; a failed close (a write that did not reach the
  // disk) is a write failure.
  void finish() {
    if (fd_.close() != 0) {
      // Copied before unlink(), which may overwrite errno.
      const int err = errno;
      ::unlink(path_.c_str());
      kept_ = true;  // nothing left to remove
      failEncoding(MultipartReason::Kind::outputStreamWriteFailed, std::nullopt,
                   platform::Error::posix(err));
    }
    kept_ = true;
  }

 private:
  std::filesystem::path path_;
  platform::FileDescriptor fd_;
  int openError_ = 0;
  // True once the destructor must not touch the path: the file was finished, or finish() has
  // already removed it.
  bool kept_ = false;
};

}  // namespace

std::vector<std::uint8_t> MultipartFormData::encode() {
  // An error kept from earlier ends the call before any stream is opened.
  if (bodyPartError_) throw *bodyPartError_;
  markBoundaries();
  std::vector<std::uint8_t> body;
  for (const auto& part : bodyParts_) {
    auto encoded = encodeBodyPart(*part);
    if (body.empty()) {
      // The first part's buffer is taken over instead of copied. The 128 bytes per part in the
      // reservation allow for boundaries and headers; a guess too low costs only a reallocation.
      body = std::move(encoded);
      // Room for the rest at once, when the lengths tell its size.
      body.reserve(body.size() + contentLength() + bodyParts_.size() * 128);
    } else {
      body.insert(body.end(), encoded.begin(), encoded.end());
    }
  }
  return body;
}

std::vector<std::uint8_t> MultipartFormData::encodeBodyPart(BodyPart& part) {
  const std::string head = boundaryLine(part, boundary_) + multipart::headerBlock(part.headers);
  std::vector<std::uint8_t> out;
  // The reservation also leaves room for a closing boundary, though only a part marked for it
  // appends one.
  out.reserve(head.size() + part.bodyContentLength + boundary_.size() + 8);
  append(out, head);

  auto& stream = *part.bodyStream;
  std::uint64_t bytesRead = 0;
  {
    // The inner scope closes the stream before the lengths are compared, and also when a read
    // fails.
    const OpenStream open(stream);
    std::uint8_t buffer[1024];
    for (;;) {
      const std::ptrdiff_t n = stream.read(buffer, sizeof buffer);
      if (n < 0) failRead(stream);
      if (n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
      bytesRead += static_cast<std::uint64_t>(n);
    }
  }
  // The loop above reads to the end of the stream, so this one comparison finds both a short and a
  // long one: 10 bytes announced and 12 delivered fail as (10, 12).
  if (bytesRead != part.bodyContentLength) failLength(part.bodyContentLength, bytesRead);

  if (part.hasFinalBoundary) append(out, multipart::boundaryText(BoundaryKind::final, boundary_));
  return out;
}

void MultipartFormData::writeEncodedData(const platform::URL& fileURL) {
  if (bodyPartError_) throw *bodyPartError_;
  // For a URL that is not a file URL, the path serves only the existence check below; nothing is
  // opened with it.
  const std::filesystem::path path =
      fileURL.isFileURL() ? fileURL.filePath() : std::filesystem::path(fileURL.path());
  struct stat existing {};
  // lstat() does not follow links, so a dangling link counts as an existing file too. This is an
  // early answer only; the exclusive open settles the matter.
  if (!path.empty() && ::lstat(path.c_str(), &existing) == 0) {
    failEncoding(MultipartReason::Kind::outputStreamFileAlreadyExists, fileURL);
  }
  // Checked after existence on purpose of order: a non-file URL whose path names an existing file
  // fails as already existing, not as invalid.
  if (!fileURL.isFileURL()) failEncoding(MultipartReason::Kind::outputStreamURLInvalid, fileURL);

  ExclusiveFile file(path);
  // A file that appeared after the lstat() above shows up here as EEXIST and is reported the same
  // way.
  if (!file.isOpen()) {
    failEncoding(file.openError() == EEXIST ? MultipartReason::Kind::outputStreamFileAlreadyExists
                                            : MultipartReason::Kind::outputStreamCreationFailed,
                 fileURL);
  }

  markBoundaries();
  const std::size_t chunk = static_cast<std::size_t>(streamBufferSize_);
  std::vector<std::uint8_t> buffer(chunk);
  for (const auto& part : bodyParts_) {
    file.write(boundaryLine(*part, boundary_));
    file.write(multipart::headerBlock(part->headers));

    auto& stream = *part->bodyStream;
    // Lives for one turn of the loop, so a part's stream is closed before the next one is opened.
    const OpenStream open(stream);
    std::uint64_t copied = 0;
    while (copied < part->bodyContentLength) {
      // Never asks for more than the part still owes: with 10 bytes announced and a chunk of 4,
      // the reads ask for at most 4, 4 and 2. The minimum is taken in 64 bits, before the
      // narrowing.
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(chunk, part->bodyContentLength - copied));
      const std::ptrdiff_t n = stream.read(buffer.data(), want);
      if (n < 0) failRead(stream);
      if (n == 0) break;
      file.write(buffer.data(), static_cast<std::size_t>(n));
      copied += static_cast<std::uint64_t>(n);
    }
    // A stream that gives fewer or more bytes than announced would leave a
    // part that silently differs from what the caller appended.
    std::uint64_t extra = 0;
    // Reads on past the announced length only to count; these bytes are not written. With 10
    // announced and 13 delivered, extra becomes 3 and the failure names 10 and 13.
    if (copied == part->bodyContentLength) {
      for (;;) {
        const std::ptrdiff_t n = stream.read(buffer.data(), buffer.size());
        if (n < 0) failRead(stream);
        if (n == 0) break;
        extra += static_cast<std::uint64_t>(n);
      }
    }
    if (copied != part->bodyContentLength || extra != 0) {
      failLength(part->bodyContentLength, copied + extra);
    }

    if (part->hasFinalBoundary) file.write(multipart::boundaryText(BoundaryKind::final, boundary_));
  }
  // Must come last: until it succeeds, any exception makes the destructor remove the file.
  file.finish();
}

}  // namespace pneumatic
