/*
 * Reads whole files up to a limit and replaces files through a temporary one. A write creates a
 * uniquely named file beside the target, fills it, optionally syncs it, closes it and renames it
 * over the target; a guard object unlinks it if a step fails before the rename. Errors travel
 * through errno into an optional error_code, which is cleared on success.
 */
#include "platform/system/file_io.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "platform/system/unique_fd.h"

namespace platform::system {
namespace {

using detail::UniqueFd;

void setError(std::error_code* error, std::error_code code) {
  if (error != nullptr) *error = code;
}

// Call this right after the failing call, before anything else can change errno.
std::error_code lastError() {
  return {errno, std::generic_category()};
}

// 12 hex digits of randomness for a temporary name; O_EXCL makes a clash harmless.
std::string randomSuffix() {
  unsigned char bytes[6] = {};
  ssize_t got = -1;
  do {
    got = ::getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  // With GRND_NONBLOCK the call fails instead of waiting when the kernel's random pool is not
  // ready yet. Clock, process id and counter then stand in; the counter keeps two calls within one
  // clock tick apart. The name needs to be distinct, not unpredictable, as O_EXCL settles clashes.
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    const auto mix =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) * 0x9e37;
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (const unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 0xf]);
  }
  return suffix;
}

// Removes the temporary file unless the rename consumed it.
class TemporaryFile final {
 public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!released_) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { released_ = true; }

 private:
  std::filesystem::path path_;
  bool released_ = false;
};

}  // namespace

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest is sent: if 4 of 10 bytes went out, the next call gets the
    // remaining 6. Empty data succeeds without any write.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsyncRetrying(int fd) {
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes,
                                         std::error_code* error) {
  // O_NONBLOCK so that opening a FIFO cannot hang; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    setError(error, lastError());
    return std::nullopt;
  }
  struct stat st {};
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    setError(error, lastError());
    return std::nullopt;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    setError(error, std::make_error_code(std::errc::invalid_argument));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    setError(error, std::make_error_code(std::errc::is_a_directory));
    return std::nullopt;
  }
  // Once FIFOs and sockets are refused, blocking mode is restored so that reads wait for data
  // instead of failing with EAGAIN.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);

  std::string content;
  // The reported size allows an early refusal and a single allocation. Files under /proc report 0
  // and skip this, leaving the limit to the loop.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
      setError(error, std::make_error_code(std::errc::file_too_large));
      return std::nullopt;
    }
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      setError(error, lastError());
      return std::nullopt;
    }
    if (n == 0) break;
    // Checked per chunk because the file may grow after fstat or report no size. Exactly maxBytes
    // is allowed: with a limit of 10 and 8 bytes read, 2 more pass and 3 fail.
    if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
      setError(error, std::make_error_code(std::errc::file_too_large));
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  setError(error, {});
  return content;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view contents, mode_t mode,
                         std::error_code* error, Durability durability) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    setError(error, std::make_error_code(std::errc::invalid_argument));
    return false;
  }
  // The temporary file must be in the target's own directory, since rename does not work across
  // file systems. A bare name such as "a.json" has no parent and uses ".".
  const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  UniqueFd fd;
  std::filesystem::path temporaryPath;
  // Only a name clash (EEXIST) is worth another random suffix; other errors would recur, so they
  // end the loop.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    std::string temporaryName = ".";
    temporaryName += name.string();
    temporaryName += '.';
    temporaryName += randomSuffix();
    temporaryName += ".tmp";
    temporaryPath = directory / temporaryName;
    // O_EXCL makes open fail rather than reuse an existing file or link, so the descriptor refers
    // to a file created here.
    fd.reset(::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    mode & 07777));
    if (!fd.valid() && errno != EEXIST) break;
  }
  if (!fd.valid()) {
    setError(error, lastError());
    return false;
  }
  // Built only after open has succeeded, so a failed attempt never unlinks a file that belongs to
  // another writer.
  TemporaryFile temporary(temporaryPath);

  const bool synced = durability == Durability::synced;
  // The order matters: the data is synced before the rename, or a power loss could leave the
  // target name on incomplete content. The result of close counts too, as some file systems report
  // write errors only then.
  if (!writeAll(fd.get(), contents) || (synced && fsyncRetrying(fd.get()) != 0) ||
      fd.close() != 0) {
    // errno is saved before the return, where the guard's unlink could overwrite it.
    setError(error, lastError());
    return false;
  }
  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    setError(error, lastError());
    return false;
  }
  // The temporary name is gone after the rename, so the guard must no longer unlink it.
  temporary.release();

  // Makes the rename itself durable. Some file systems refuse fsync on a
  // directory; the new content is in place either way, so this is best effort.
  if (synced) {
    UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) fsyncRetrying(dir.get());
  }
  setError(error, {});
  return true;
}

}  // namespace platform::system
