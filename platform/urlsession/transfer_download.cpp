// Download tasks: the partial file, resuming from resume data with Range and
// If-Range, and handing the finished file to the delegate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <random>

#include "platform/system/private_directory.h"
#include "platform/urlsession/download_file.h"
#include "platform/urlsession/resume_data.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer.h"

namespace platform::detail {
namespace {

// write() may take only part of the data: if 4096 of 10000 bytes go, the next round starts at byte
// 4096 with 5904 left. After false, part of the data may already be in the file.
bool writeAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const auto n = ::write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// The first byte position of "Content-Range: bytes START-END/TOTAL", and the
// total when given.
std::optional<std::int64_t> contentRangeStart(const HTTPURLResponse& response,
                                              std::int64_t* total) {
  const auto value = response.value("Content-Range");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.rfind("bytes ", 0) != 0) return std::nullopt;
  v.remove_prefix(6);
  std::int64_t start = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || end == v.data() || *end != '-') return std::nullopt;
  const auto slash = v.find('/');
  if (slash != std::string_view::npos && total) {
    std::int64_t t = -1;
    const auto rest = v.substr(slash + 1);
    // For "bytes 500-999/1234" the total becomes 1234. A total of "*" does not parse and leaves
    // the caller's value as it was.
    if (std::from_chars(rest.data(), rest.data() + rest.size(), t).ec == std::errc()) *total = t;
  }
  return start;
}

// Empties the partial file for a body of `length` bytes (-1: unknown) that
// starts from its first byte. False when the file cannot be emptied.
bool startOver(DownloadFile& file, std::int64_t length) {
  // Truncating does not move the file position; without the seek the next write would land at the
  // old offset and leave a gap of zeros before it.
  if (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0) return false;
  file.offset = 0;
  file.expectedTotal = length;
  return true;
}

}  // namespace

// Appends the generator's 64 bits as 16 hex digits, lowest four bits first. The generator is per
// thread, so calls need no lock.
std::string randomFileName(const char* prefix, const char* suffix) {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = prefix;
  std::uint64_t bits = generator();
  for (int i = 0; i < 16; ++i, bits >>= 4) name.push_back(kHex[bits & 0xf]);
  return name + suffix;
}

// Reopens the partial file, cuts it to the length the resume data records and asks the server for
// the rest. On false the task has already been failed, and no hop was started.
bool Transfer::beginDownloadFromResumeData() {
  auto& task = static_cast<URLSessionDownloadTask&>(*task_);
  std::string reason;
  const auto data = decodeResumeData(*TaskAccess::resumeData(task), &reason);
  if (!data) {
    fail(URLErrorCode::cannotDecodeRawData, reason);
    return false;
  }
  const auto directory = partialDownloadDirectory(&reason);
  if (directory.empty()) {
    fail(URLErrorCode::cannotOpenFile, reason);
    return false;
  }
  auto file = std::make_unique<DownloadFile>();
  file->directory = directory;
  file->name = data->partialFileName;
  // Without O_CREAT a missing file is an error rather than an empty one, and O_NOFOLLOW refuses a
  // symbolic link in the file's place.
  file->fd = ::open(file->path().c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid() || st.st_size < data->bytesReceived) {
    fail(URLErrorCode::cannotOpenFile, "the partial download named by the resume data is missing");
    return false;
  }
  // Bytes past the recorded count are dropped: a 1200-byte file with 1000 recorded is cut to 1000,
  // and the next write lands there. This also removes what a failed write left behind.
  if (::ftruncate(file->fd, data->bytesReceived) != 0 || ::lseek(file->fd, 0, SEEK_END) < 0) {
    fail(URLErrorCode::cannotWriteToFile, "the partial download cannot be continued");
    return false;
  }
  // A resumeOffset above 0 means the server has not yet answered the range request;
  // prepareDownloadFile clears it.
  file->offset = file->resumeOffset = data->bytesReceived;
  file->expectedTotal = data->expectedLength;
  file->entityTag = data->entityTag;
  file->lastModified = data->lastModified;
  file->request = data->request;
  download_ = std::move(file);

  URLRequest request = data->request;
  // With 1000 bytes on disk this asks for "bytes=1000-". If-Range makes the server send the whole
  // resource if it has changed, so old and new bytes are not joined.
  request.setValue("bytes=" + std::to_string(data->bytesReceived) + "-", "Range");
  request.setValue(data->entityTag ? *data->entityTag : *data->lastModified, "If-Range");
  TaskAccess::setOriginalRequest(*task_, data->request);
  TaskAccess::setCurrentRequest(*task_, request);
  startHop(TaskAccess::requestForFirstSend(*task_));
  return true;
}

// Runs before body bytes are written and handles three cases: a resumed file, no file yet, and a
// file reused for a later response. On false the reason is in callbackFailure_ for the caller to
// report.
bool Transfer::prepareDownloadFile() {
  const auto& response = *hop_->response;
  const std::int64_t length = response.expectedContentLength();
  if (download_ && download_->resumeOffset > 0) {
    std::int64_t total = -1;
    const auto start = hop_->status == 206 ? contentRangeStart(response, &total) : std::nullopt;
    // The range must begin exactly at the end of the file. Resuming at 1000, "bytes
    // 1000-4999/5000" gives a total of 5000; without the total, a length of 4000 gives 1000 +
    // 4000; with neither it is -1.
    if (start && *start == download_->offset) {
      download_->expectedTotal =
          total >= 0 ? total : (length >= 0 ? download_->offset + length : -1);
    } else {
      // The resource changed (or the server ignores ranges): start over.
      if (!startOver(*download_, length)) {
        callbackFailure_ = URLErrorCode::cannotWriteToFile;
        return false;
      }
    }
    // Cleared so that a later response takes the last branch and the delegate is not told of a
    // resume twice.
    download_->resumeOffset = 0;
    // Copied out because the block runs later, when download_ may have moved on or be gone. After
    // starting over the offset is 0.
    const std::int64_t offset = download_->offset;
    const std::int64_t expected = download_->expectedTotal;
    auto task = task_;
    post([task, offset, expected](URLSession& session, URLSessionDelegate* delegate) {
      if (delegate) {
        delegate->didResumeAtOffset(session, static_cast<URLSessionDownloadTask&>(*task), offset,
                                    expected);
      }
    });
  } else if (!download_) {
    std::string reason;
    const auto directory = partialDownloadDirectory(&reason);
    auto file = std::make_unique<DownloadFile>();
    file->directory = directory;
    file->name = randomFileName("download-", ".partial");
    if (!directory.empty()) {
      // O_EXCL fails if the name already exists, so another download's file is not overwritten.
      file->fd =
          ::open(file->path().c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (file->fd < 0) {
      callbackFailure_ = URLErrorCode::cannotCreateFile;
      callbackFailureDetail_ = reason.empty() ? "the download file could not be created" : reason;
      return false;
    }
    file->expectedTotal = length;
    file->request = hop_->request;
    download_ = std::move(file);
  } else {
    // A later final response on the same task (after a refused redirect):
    // the file starts empty again.
    if (!startOver(*download_, length)) {
      callbackFailure_ = URLErrorCode::cannotWriteToFile;
      return false;
    }
  }
  download_->status = hop_->status;
  download_->entityTag = response.value("ETag");
  download_->lastModified = response.value("Last-Modified");
  TaskAccess::setBytesExpectedToReceive(*task_, download_->expectedTotal);
  // A resumed download starts counting at its offset, not at 0.
  TaskAccess::setBytesReceived(*task_, download_->offset);
  return true;
}

bool Transfer::writeDownload(const char* data, std::size_t length) {
  if (!download_ || download_->fd < 0 || !writeAll(download_->fd, data, length)) return false;
  // Advanced only after the whole write succeeded, so makeResumeData never counts bytes of a
  // failed one.
  download_->offset += static_cast<std::int64_t>(length);
  TaskAccess::addBytesReceived(*task_, static_cast<std::int64_t>(length));
  scheduleDownloadProgress(static_cast<std::int64_t>(length));
  return true;
}

// Returns nothing unless the download can be continued: some bytes stored, a GET, status 200 or
// 206, and an ETag or Last-Modified to send as If-Range. Only the file's name is recorded, so the
// partial file must stay in place.
std::optional<Bytes> Transfer::makeResumeData() {
  if (!download_ || download_->offset <= 0) return std::nullopt;
  if (download_->request.httpMethod != "GET") return std::nullopt;
  if (download_->status != 200 && download_->status != 206) return std::nullopt;
  if (!download_->entityTag && !download_->lastModified) return std::nullopt;
  ResumeData data;
  data.request = download_->request;
  // The resumed request gets its own range fields, computed from the stored byte count.
  data.request.allHTTPHeaderFields.remove("Range");
  data.request.allHTTPHeaderFields.remove("If-Range");
  data.entityTag = download_->entityTag;
  data.lastModified = download_->lastModified;
  data.bytesReceived = download_->offset;
  data.expectedLength = download_->expectedTotal;
  data.partialFileName = download_->name;
  return encodeResumeData(data);
}

void Transfer::finishDownloadFile() {
  if (!download_) {
    // A response without a body still yields an (empty) file.
    if (!prepareDownloadFile()) return fail(*callbackFailure_, callbackFailureDetail_);
  }
  download_->closeKeeping();
  std::error_code error;
  const auto directory = system::processPrivateDirectory(&error);
  if (directory.empty()) return fail(URLErrorCode::cannotMoveFile, "no private directory");
  const auto target = directory / randomFileName("download-", ".tmp");
  // A rename cannot cross file systems; that case is reported as cannotMoveFile.
  std::filesystem::rename(download_->path(), target, error);
  if (error) return fail(URLErrorCode::cannotMoveFile, error.message());
  // The partial path no longer exists, so a later discardDownloadFile finds nothing to do.
  download_.reset();
  auto task = task_;
  const URL location = URL::fileURL(target);
  post([task, location, target](URLSession& session, URLSessionDelegate* delegate) {
    if (delegate) {
      delegate->didFinishDownloadingTo(session, static_cast<URLSessionDownloadTask&>(*task),
                                       location);
    }
    std::error_code ignored;
    // The file lasts only as long as the delegate's call, which has to move or open it. If it was
    // moved, the removal finds nothing and the error is ignored; without a delegate the file is
    // removed too.
    std::filesystem::remove(target, ignored);
  });
}

// Does nothing without a file, so it can be called again. The path comes from download_, which is
// therefore released last.
void Transfer::discardDownloadFile() {
  if (!download_) return;
  download_->closeKeeping();
  std::error_code ignored;
  std::filesystem::remove(download_->path(), ignored);
  download_.reset();
}

}  // namespace platform::detail
