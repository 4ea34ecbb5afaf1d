/*
 * Writes envelopes so that a reader finds a whole file or none, and at a start sorts out what an
 * ended writer left. A writer puts its pid into the temporary name and registers the path in a set
 * shared by the process; recovery parses the name back and asks both to tell a write in progress
 * from a leftover. A leftover new envelope is renamed only if its bytes form a complete envelope.
 * The name built by write_envelope_file and the one read by parse_temporary_envelope_name must
 * change together.
 */
#include "telemetry/rurere/store/envelope_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "platform/system/file_io.h"
#include "telemetry/rurere/core/log.h"

namespace rurere::store {
namespace {

namespace fs = std::filesystem;

// 268435456 bytes. A larger leftover counts as unreadable, so recovery removes it instead of
// loading it.
constexpr std::size_t kMaxRecoveredBytes = 256 * 1024 * 1024;

// Sole owner of a file descriptor, closed on every way out of a scope; -1 stands for none.
class Descriptor final {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over and forgets it, so the destructor does not close it again.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Temporary files this process is writing right now: a start in this
// process (a second SDK start, or a test) must not take them for leftovers
// of a dead writer that had the same pid.
std::mutex inFlightMutex;
std::set<std::string>& inFlight() {
  static auto* names = new std::set<std::string>();  // never destroyed: used at exit
  return *names;
}

// Keeps a path in the set for the lifetime of the object. Paths are compared as text, so the
// writer and recovery must spell the folder the same way.
class InFlightMark final {
 public:
  explicit InFlightMark(std::string path) : path_(std::move(path)) {
    const std::lock_guard lock(inFlightMutex);
    inFlight().insert(path_);
  }
  ~InFlightMark() {
    const std::lock_guard lock(inFlightMutex);
    inFlight().erase(path_);
  }
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;

 private:
  std::string path_;
};

bool isInFlight(const std::string& path) {
  const std::lock_guard lock(inFlightMutex);
  return inFlight().count(path) != 0;
}

std::string randomHex() {
  unsigned char bytes[6] = {};
  ssize_t got = -1;
  do {
    // GRND_NONBLOCK makes the call fail, rather than wait, while the kernel's random pool is not
    // ready yet; a signal only causes another try.
    got = ::getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  // The fallback needs to differ between calls, not to be unpredictable: the clock is mixed with a
  // counter, so two calls at the same tick still get different text. Its low six bytes are used,
  // and O_EXCL in the caller catches a name that exists after all.
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<std::uint64_t> counter{0};
    const auto mix =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  return text;
}

// The random part is hex, so the mark of a replacement cannot be taken for
// it.
constexpr std::string_view kReplaceMark = ".replace";

std::string suffixOf(EnvelopeWrite kind) {
  return kind == EnvelopeWrite::replace ? std::string(kReplaceMark) + ".tmp" : ".tmp";
}

std::error_code lastError() {
  return {errno, std::generic_category()};
}

// Decides whether a temporary file may be touched, and answers false when in doubt. Age comes
// first because a pid can be reused: past the limit the file counts as abandoned even if a process
// with that pid runs. A younger file without a pid is left for a later start.
bool writerIsGone(const TemporaryEnvelopeName& name, const std::string& path,
                  std::chrono::seconds ageLimit) {
  struct stat attributes {};
  if (::lstat(path.c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode)) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(attributes.st_mtim.tv_sec) +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(attributes.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - modified > ageLimit) return true;
  if (!name.writer) return false;
  if (*name.writer == ::getpid()) return !isInFlight(path);
  // Signal 0 sends nothing and only checks that the process exists. ESRCH means there is none;
  // EPERM means it runs under another user, so the file stays.
  return ::kill(*name.writer, 0) != 0 && errno == ESRCH;
}

std::optional<std::vector<std::uint8_t>> readSmallFile(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
    // Checked after each block, so the buffer exceeds the limit by at most one 64 KiB read before
    // the file is given up.
    if (bytes.size() > kMaxRecoveredBytes) return std::nullopt;
  }
  return bytes;
}

}  // namespace

// The data goes to a new temporary file in the same folder, since rename is atomic only within one
// file system. A file already at the final name is replaced by the rename.
bool write_envelope_file(const fs::path& folder, const std::string& name, std::string_view data,
                         std::error_code* error, EnvelopeWrite kind) {
  const auto fail = [error](std::error_code code) {
    if (error) *error = code;
    return false;
  };
  // A leading dot would hide the envelope from readers, and a slash would lead out of the folder.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  const std::string prefix = "." + name + "." + std::to_string(::getpid()) + ".";
  std::string temporary;
  std::optional<InFlightMark> mark;
  int opened = -1;
  for (int attempt = 0; attempt < 16 && opened < 0; ++attempt) {
    temporary = (folder / (prefix + randomHex() + suffixOf(kind))).string();
    mark.reset();
    // Marked before the file exists, so a recovery on another thread never sees it unmarked. The
    // mark lasts until the function returns, after the rename or the unlink.
    mark.emplace(temporary);
    opened = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A taken name is worth another random part, up to 16 tries; any other error would come back,
    // so the loop ends.
    if (opened < 0 && errno != EEXIST) break;
  }
  Descriptor fd(opened);
  if (!fd.valid()) return fail(lastError());
  // A replacement takes the place of an envelope that is already complete, so its bytes must reach
  // the disk before the rename; otherwise a power loss could leave the name on unwritten data. A
  // new envelope is synced later.
  if (!platform::system::writeAll(fd.get(), data) ||
      (kind == EnvelopeWrite::replace && platform::system::fsyncRetrying(fd.get()) != 0)) {
    // Taken before unlink, which may change errno.
    const auto code = lastError();
    ::unlink(temporary.c_str());
    return fail(code);
  }
  // Close can report a write error that came late, so its result decides too. The descriptor is
  // released first, because a second close could hit a file another thread has just opened under
  // that number.
  if (::close(fd.release()) != 0) {
    const auto code = lastError();
    ::unlink(temporary.c_str());
    return fail(code);
  }
  if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) {
    const auto code = lastError();
    ::unlink(temporary.c_str());
    return fail(code);
  }
  if (error) error->clear();
  return true;
}

// The files come before the folder: their contents first, then the names the renames made. An
// empty list still syncs the folder.
void sync_envelope_files(const fs::path& folder, const std::vector<std::string>& names) {
  bool anyLeft = false;
  for (const auto& name : names) {
    // A file already sent and deleted needs no sync.
    Descriptor fd(::open((folder / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) continue;
    anyLeft = true;
    platform::system::fsyncRetrying(fd.get());
  }
  // With every file gone there is no name in the folder to make durable.
  if (!anyLeft && !names.empty()) return;
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) platform::system::fsyncRetrying(directory.get());
}

// Takes the name apart from the right, since the final name may itself contain dots.
// ".a.json.4242.0f3c.tmp" gives "a.json" with writer 4242; ".a.json.0f3c.tmp" gives "a.json"
// without a writer, because "json" is no number.
std::optional<TemporaryEnvelopeName> parse_temporary_envelope_name(std::string_view fileName) {
  constexpr std::string_view kSuffix = ".tmp";
  if (fileName.size() < 2 + kSuffix.size() || fileName.front() != '.' ||
      !fileName.ends_with(kSuffix)) {
    return std::nullopt;
  }
  TemporaryEnvelopeName parsed;
  std::string_view rest = fileName.substr(1, fileName.size() - 1 - kSuffix.size());
  if (rest.ends_with(kReplaceMark)) {
    parsed.kind = EnvelopeWrite::replace;
    rest.remove_suffix(kReplaceMark.size());
  }
  const auto randomDot = rest.rfind('.');
  if (randomDot == std::string_view::npos || randomDot == 0) return std::nullopt;
  rest = rest.substr(0, randomDot);
  const auto pidDot = rest.rfind('.');
  if (pidDot != std::string_view::npos && pidDot > 0) {
    const auto digits = rest.substr(pidDot + 1);
    pid_t pid = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole part must be a positive number. Otherwise it stays in the final name, as for names
    // without a pid.
    if (!digits.empty() && result.ec == std::errc() &&
        result.ptr == digits.data() + digits.size() && pid > 0) {
      parsed.writer = pid;
      rest = rest.substr(0, pidDot);
    }
  }
  if (rest.empty() || rest.front() == '.') return std::nullopt;
  parsed.finalName = std::string(rest);
  return parsed;
}

// Walks from item to item by the declared lengths, never searching a payload for newlines. For a
// "{}" line, a {"length":2} line and "hi", the first header ends at 2, the item header at 15, and
// 15 + 1 + 2 = 18 is the size, so it is complete. A newline after the last payload announces an
// item that is not there, and the answer is false.
bool is_complete_envelope(std::span<const std::uint8_t> bytes) {
  const auto lineEnd = [&](std::size_t from) {
    const auto at = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                              std::uint8_t{'\n'});
    // Without a further newline this is bytes.size(), which the callers take as a line cut short.
    return static_cast<std::size_t>(at - bytes.begin());
  };
  const auto jsonObject = [&](std::size_t from, std::size_t to) {
    auto json =
        nlohmann::json::parse(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(to), nullptr, false);
    return json.is_object() ? std::optional<nlohmann::json>(std::move(json)) : std::nullopt;
  };
  std::size_t position = lineEnd(0);
  if (!jsonObject(0, position)) return false;
  // The store never writes an envelope without items: a header alone is a
  // write cut short.
  if (position >= bytes.size()) return false;
  while (position < bytes.size()) {
    // position is at the newline before an item header.
    const std::size_t headerStart = position + 1;
    const std::size_t headerEnd = lineEnd(headerStart);
    if (headerEnd >= bytes.size()) return false;
    const auto header = jsonObject(headerStart, headerEnd);
    if (!header) return false;
    const auto length = header->find("length");
    // A negative or fractional length is not an unsigned number in the parser's terms and is
    // refused.
    if (length == header->end() || !length->is_number_unsigned()) return false;
    const std::uint64_t payload = length->get<std::uint64_t>();
    const std::size_t available = bytes.size() - (headerEnd + 1);
    // Compared before it is added, so a huge declared length cannot overflow the position.
    if (payload > available) return false;
    position = headerEnd + 1 + static_cast<std::size_t>(payload);
    // Another item follows only after a newline; anything else is not ours.
    if (position < bytes.size() && bytes[position] != '\n') return false;
  }
  return true;
}

RecoveryResult recover_interrupted_envelope_writes(const fs::path& folder,
                                                   std::chrono::seconds ageLimit) {
  RecoveryResult result;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return result;
  // Collected first, so that the renames and deletions below do not change the folder while it is
  // being listed.
  std::vector<std::string> candidates;
  for (const auto& entry : it) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".tmp")) candidates.push_back(name);
  }
  for (const auto& name : candidates) {
    const auto parsed = parse_temporary_envelope_name(name);
    const auto path = (folder / name).string();
    if (!parsed) continue;
    if (!writerIsGone(*parsed, path, ageLimit)) continue;
    const auto target = folder / parsed->finalName;
    // The file is read only for a new envelope; a leftover replacement is never complete here and
    // goes straight to the removal.
    const bool complete = parsed->kind == EnvelopeWrite::create && [&] {
      const auto bytes = readSmallFile(path);
      return bytes && is_complete_envelope(*bytes);
    }();
    // Never over an envelope of that name: another start may have finished
    // this one already.
    if (complete &&
        ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      RURERE_LOG_DEBUG("Finished an interrupted envelope write: " + parsed->finalName);
      result.renamed.push_back(parsed->finalName);
      continue;
    }
    // Also reached when the rename was refused because the final name exists.
    if (::unlink(path.c_str()) == 0) {
      RURERE_LOG_DEBUG("Removed an unfinished envelope write left by a writer that ended: " + name);
      result.removed.push_back(name);
    }
  }
  return result;
}

}  // namespace rurere::store
