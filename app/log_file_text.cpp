#include "app/log_file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArrayView>
#include <cerrno>
#include <new>

#include "platform/foundation/file_descriptor.h"

namespace pexamo {
namespace {

// Reads up to `text.size()` bytes into `text`, shortening it when the file
// ends first; false when a read fails.
bool readInto(int fd, std::string& text) {
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = ::read(fd, text.data() + filled, text.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  return true;
}

}  // namespace

std::string_view describe(LogFileFailure failure) {
  switch (failure) {
    case LogFileFailure::unreadable:
      return "unreadable";
    case LogFileFailure::tooLarge:
      return "too large";
    case LogFileFailure::notUTF8:
      return "not UTF-8";
  }
  return "unknown";
}

platform::Result<std::string, LogFileFailure> readLogFileText(const std::filesystem::path& path,
                                                              std::int64_t maxBytes) {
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
  std::string text;
  try {
    text.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    // No room for it: the same as a file that cannot be read.
    return failure(LogFileFailure::unreadable);
  }
  if (!readInto(fd.get(), text)) return failure(LogFileFailure::unreadable);
  if (!QByteArrayView(text.data(), static_cast<qsizetype>(text.size())).isValidUtf8()) {
    return failure(LogFileFailure::notUTF8);
  }
  return platform::success(std::move(text));
}

}  // namespace pexamo
