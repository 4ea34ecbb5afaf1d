#include "app/log_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <algorithm>
#include <cerrno>
#include <new>

#include "platform/foundation/file_descriptor.h"

namespace pexamo {
namespace {

// What is read (and checked) between two questions to the StopCheck: a few
// milliseconds of work even in a checked build.
constexpr std::size_t kPieceBytes = std::size_t{4} << 20;

// Reads up to `text.size() - filled` bytes into `text` from `filled` on;
// the number of bytes read (fewer when the file ends first), or -1 when a
// read fails.
std::int64_t readInto(int fd, std::string& text, std::size_t filled) {
  const std::size_t start = filled;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(filled - start);
}

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Checks the UTF-8 of a text that grows at its end, one stretch at a time.
// Each stretch ends before a byte that is not a continuation byte: there
// every character of a valid text begins, so the text is valid exactly when
// every stretch is.
class Utf8Check final {
 public:
  // Checks what `text` holds beyond the last stretch, but for its last few
  // bytes when a character may be cut there (more of it may follow).
  void advance(const std::string& text) {
    std::size_t end = text.size();
    for (std::size_t back = 1; back <= 4 && back <= end - checked_; ++back) {
      if (!isContinuationByte(text[end - back])) {
        end -= back;
        break;
      }
    }
    check(text, end);
  }
  // Checks the rest: `text` is complete.
  void finish(const std::string& text) { check(text, text.size()); }
  bool valid() const { return valid_; }

 private:
  void check(const std::string& text, std::size_t end) {
    if (valid_ && end > checked_) {
      valid_ = QByteArrayView(text.data() + checked_, static_cast<qsizetype>(end - checked_))
                   .isValidUtf8();
    }
    checked_ = std::max(checked_, end);
  }

  std::size_t checked_ = 0;
  bool valid_ = true;
};

}  // namespace

std::string_view describe(LogFileFailure failure) {
  switch (failure) {
    case LogFileFailure::unreadable:
      return "unreadable";
    case LogFileFailure::tooLarge:
      return "too large";
    case LogFileFailure::notUTF8:
      return "not UTF-8";
    case LogFileFailure::stopped:
      return "stopped";
  }
  return "unknown";
}

platform::Result<std::string, LogFileFailure> readLogFileText(const std::filesystem::path& path,
                                                              std::int64_t maxBytes,
                                                              const StopCheck& stop) {
  using platform::failure;
  const platform::FileDescriptor fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return failure(LogFileFailure::unreadable);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failure(LogFileFailure::unreadable);
  }
  if (info.st_size > maxBytes) return failure(LogFileFailure::tooLarge);

  // Read once from start to end: let the kernel read ahead generously.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto size = static_cast<std::size_t>(info.st_size);
  // Taking the room for a large file is work too (checked builds mark all
  // of it): not for a job that is already told to stop.
  if (stop()) return failure(LogFileFailure::stopped);
  std::string text;
  try {
    // Reserved whole, then grown a piece at a time within it: no piece moves
    // what was read before, and none is cleared before it is needed.
    text.reserve(size);
  } catch (const std::bad_alloc&) {
    // No room for it: the same as a file that cannot be read.
    return failure(LogFileFailure::unreadable);
  }
  Utf8Check utf8;
  while (text.size() < size) {
    if (stop()) return failure(LogFileFailure::stopped);
    const std::size_t filled = text.size();
    const std::size_t piece = std::min(kPieceBytes, size - filled);
    text.resize(filled + piece);
    const std::int64_t got = readInto(fd.get(), text, filled);
    if (got < 0) return failure(LogFileFailure::unreadable);
    text.resize(filled + static_cast<std::size_t>(got));
    utf8.advance(text);
    // The file was cut short.
    if (static_cast<std::size_t>(got) < piece) break;
  }
  if (stop()) return failure(LogFileFailure::stopped);
  utf8.finish(text);
  if (!utf8.valid()) return failure(LogFileFailure::notUTF8);
  return platform::success(std::move(text));
}

}  // namespace pexamo
