/*
 * Passes a text from one process to another over a Unix stream socket, with a file lock deciding
 * which process listens. The lock must be claimed before the server is constructed, because the
 * constructor removes a socket file already at its path. handOffURL uses one deadline for its
 * retries, its sending and its wait for the answer. The server runs on Qt's event loop:
 * acceptConnections fills connections_, readFrom gathers text until end of stream, and finish
 * takes a connection out again, whether a read or the timer ended it. Both sides apply the same
 * text check.
 */
#include "app/url_handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace pexamo {
namespace {

constexpr char kDirectoryName[] = "pexamo";
constexpr char kLockFileName[] = "instance.lock";
constexpr char kSocketFileName[] = "handoff.sock";
// Launches that arrive while the server is busy wait in the backlog for their
// turn rather than being turned away.
constexpr int kListenBacklog = SOMAXCONN;
// Far more clients at once than launches make; beyond it, new ones wait in the
// backlog. A quarter of the open-file limit at most: every connection is a
// descriptor, and the window needs its own.
constexpr std::size_t kMaxConnections = 256;

std::size_t connectionLimitForOpenFiles() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  // A limit of 1024 gives 256, a limit of 256 gives 64, and a limit of 3 gives 0, which the next
  // line raises to 1 so that the server can still take a client.
  const auto quarter = static_cast<std::size_t>(limit.rlim_cur / 4);
  return std::max<std::size_t>(1, std::min(kMaxConnections, quarter));
}

constexpr char kAccepted = '1';
constexpr char kRefused = '0';

std::system_error systemError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor once, retrying nothing (close must not be retried).
class FileDescriptor final {
 public:
  // -1 stands for "owns nothing"; moved-from and released objects hold it, so their destructors
  // close nothing.
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The mask 077 picks out the group and other bits: 0700 passes, while 0750 leaves 050 and fails.
bool isPrivateDirectoryOfThisUser(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// Refuses a path that would not fit together with its terminating zero, rather than cutting it
// short and naming another file. With the 108 bytes of sun_path on Linux, 107 characters fit and
// 108 do not.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The kernel supplies these credentials, so the peer cannot claim another user id through what it
// sends. Client and server both call this before any text passes.
bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == ::geteuid();
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Recomputed on each round, so a poll interrupted by a signal resumes with the time left and
    // not with the full timeout. Less than a millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    // An error or hang-up on the descriptor also makes poll return a positive count; the caller's
    // next send or recv then reports it.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool isSchemeStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isSchemeCharacter(char c) {
  return isSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF; no
// C0 or C1 control characters and no DEL.
bool isCleanUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if (lead < 0x20 || lead == 0x7f) return false;
      ++i;
      continue;
    }
    std::size_t length = 0;
    char32_t c = 0;
    // 0xc0 and 0xc1 could only begin overlong forms, and 0x80 to 0xbf are continuation bytes, so
    // neither is accepted as a lead byte.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      c = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      c = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below would read
    // past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      c = (c << 6) | (next & 0x3f);
    }
    // The lead byte alone does not settle these cases. E0 80 AF decodes to 0x2f, below 0x800, so
    // it is overlong; ED A0 80 gives the surrogate 0xd800; F4 90 80 80 gives 0x110000; C2 85 gives
    // the C1 control 0x85.
    if ((length == 3 && c < 0x800) || (length == 4 && c < 0x10000) || c > 0x10ffff ||
        (c >= 0xd800 && c <= 0xdfff) || (c >= 0x80 && c <= 0x9f)) {
      return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> handoffDirectory() {
  const char* const runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  struct stat info {};
  if (::stat(runtime, &info) != 0 || !isPrivateDirectoryOfThisUser(info)) return std::nullopt;
  const std::filesystem::path directory = std::filesystem::path(runtime) / kDirectoryName;
  // An existing entry is no failure at this point; the check that follows decides whether it is a
  // directory that may be used.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Not followed: a link planted there could lead anywhere.
  if (::lstat(directory.c_str(), &info) != 0 || !isPrivateDirectoryOfThisUser(info)) {
    return std::nullopt;
  }
  // The filled address is thrown away; only the length matters here. "/pexamo/handoff.sock" adds
  // 20 characters, so a runtime path without a trailing slash may have at most 87 on Linux.
  sockaddr_un address{};
  if (!fillAddress(handoffSocketPath(directory), address)) return std::nullopt;
  return directory;
}

std::filesystem::path handoffSocketPath(const std::filesystem::path& directory) {
  return directory / kSocketFileName;
}

bool isAcceptableHandoffText(std::string_view text) {
  // Empty text is the request to raise the window, so it passes without a scheme.
  if (text.empty()) return true;
  if (text.size() > kMaxHandoffURLBytes || !isCleanUtf8(text)) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isSchemeStart(text[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    if (!isSchemeCharacter(text[i])) return false;
  }
  return true;
}

// --- InstanceLock -------------------------------------------------------------

std::optional<InstanceLock> InstanceLock::tryClaim(const std::filesystem::path& directory) {
  const std::filesystem::path path = directory / kLockFileName;
  // Close-on-exec: the browser that the app starts must not inherit the lock.
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw systemError("cannot open the instance lock file");
  // Never waits: a lock held elsewhere gives EWOULDBLOCK at once, which becomes nullopt, the sign
  // that another instance is primary. Other errors throw, so they are not mistaken for a running
  // instance.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw systemError("cannot lock the instance lock file");
  }
  // Ownership of the descriptor moves to the InstanceLock; were it closed here, the lock would be
  // lost with it.
  return InstanceLock(fd.release());
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor gives up the lock. The file itself stays, since removing it could let
  // two processes lock different files under the same name.
  if (fd_ >= 0) ::close(fd_);
}

// --- Client -------------------------------------------------------------------

HandoffResult handOffURL(const std::filesystem::path& socketPath, std::string_view text,
                         std::chrono::milliseconds timeout) {
  if (!isAcceptableHandoffText(text)) return HandoffResult::refused;
  sockaddr_un address{};
  if (!fillAddress(socketPath, address)) return HandoffResult::failed;
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  FileDescriptor fd;
  while (true) {
    // Each try uses a fresh socket, and a failed one is closed at the end of its round.
    FileDescriptor attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.get() < 0) return HandoffResult::failed;
    int status = 0;
    do {
      status =
          ::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (status != 0 && errno == EINTR);
    if (status == 0) {
      fd = std::move(attempt);
      break;
    }
    // The listener may still be starting (no socket yet, or a stale one).
    const bool starting = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
    if (!starting) return HandoffResult::failed;
    // Checked after the attempt, so even a zero timeout tries to connect once.
    if (std::chrono::steady_clock::now() >= deadline) return HandoffResult::noListener;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The URL may carry a sign-in's token: only our own user may read it.
  if (!peerIsThisUser(fd.get())) return HandoffResult::failed;
  // Set only after connecting, so that connect itself finishes before the loop above judges its
  // result.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
    return HandoffResult::failed;
  }

  std::size_t sent = 0;
  // One send may take only part of the text, so `sent` marks where the next begins. Empty text
  // skips the loop, and the server sees just the end of the stream.
  while (sent < text.size()) {
    const ssize_t n =
        ::send(fd.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return HandoffResult::failed;
    } else {
      return HandoffResult::failed;
    }
  }
  ::shutdown(fd.get(), SHUT_WR);

  while (true) {
    if (!waitFor(fd.get(), POLLIN, deadline)) return HandoffResult::failed;
    char answer = 0;
    const ssize_t n = ::recv(fd.get(), &answer, 1, MSG_DONTWAIT);
    // Any byte other than kAccepted counts as refused, as does a connection closed without an
    // answer.
    if (n == 1) return answer == kAccepted ? HandoffResult::delivered : HandoffResult::refused;
    if (n == 0) return HandoffResult::refused;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return HandoffResult::failed;
  }
}

// --- Server -------------------------------------------------------------------

struct URLHandoffServer::Connection {
  // A plain number, also the key in connections_. Destroying a Connection does not close it;
  // finish() and the server's destructor do.
  int fd = -1;
  std::string text;
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QTimer> timer;
};

URLHandoffServer::URLHandoffServer(std::filesystem::path socketPath, QObject* parent)
    : QObject(parent),
      socketPath_(std::move(socketPath)),
      maxConnections_(connectionLimitForOpenFiles()) {
  sockaddr_un address{};
  if (!fillAddress(socketPath_, address)) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path too long");
  }
  // Non-blocking, so the loop in acceptConnections ends with EAGAIN when the backlog is empty
  // instead of freezing the GUI thread.
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw systemError("cannot make the hand-off socket");
  // A socket left by an instance that died; the caller holds the instance
  // lock, so no live instance listens there.
  struct stat info {};
  if (::lstat(socketPath_.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      throw std::system_error(EEXIST, std::generic_category(), "not a socket in the way");
    }
    ::unlink(socketPath_.c_str());
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw systemError("cannot bind the hand-off socket");
  }
  ::chmod(socketPath_.c_str(), 0600);
  if (::listen(fd.get(), kListenBacklog) != 0) {
    ::unlink(socketPath_.c_str());
    throw systemError("cannot listen on the hand-off socket");
  }
  // Handed over only once listening has succeeded: if the constructor throws earlier, the server's
  // destructor does not run and the local object closes the descriptor.
  listenFd_ = fd.release();
  listenNotifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
  connect(listenNotifier_.get(), &QSocketNotifier::activated, this,
          &URLHandoffServer::acceptConnections);
}

URLHandoffServer::~URLHandoffServer() {
  listenNotifier_.reset();
  for (auto& [fd, connection] : connections_) ::close(fd);
  connections_.clear();
  ::close(listenFd_);
  ::unlink(socketPath_.c_str());
}

void URLHandoffServer::setMaxConnections(std::size_t limit) {
  // A limit of 0 would leave accepting switched off for good. Lowering the limit cuts off no
  // connection already accepted; new ones wait until the count drops below it.
  maxConnections_ = std::max<std::size_t>(1, limit);
  resumeAccepting();
}

void URLHandoffServer::resumeAccepting() {
  if (connections_.size() < maxConnections_ && !listenNotifier_->isEnabled()) {
    // Those that queued meanwhile are ready on the socket: the notifier fires.
    listenNotifier_->setEnabled(true);
  }
}

void URLHandoffServer::acceptConnections() {
  while (true) {
    if (connections_.size() >= maxConnections_) {
      // Busy: the rest wait in the backlog until a connection finishes.
      listenNotifier_->setEnabled(false);
      return;
    }
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // EAGAIN: none left; anything else: try at the next wake-up
    }
    if (!peerIsThisUser(fd)) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    // The handlers capture the descriptor number, not the Connection, and look it up again, so a
    // call for a connection already finished does nothing.
    connect(connection->notifier.get(), &QSocketNotifier::activated, this,
            [this, fd] { readFrom(fd); });
    connection->timer = std::make_unique<QTimer>();
    connection->timer->setSingleShot(true);
    connect(connection->timer.get(), &QTimer::timeout, this, [this, fd] { finish(fd, false); });
    // Started once and not restarted by reads, so the limit covers the whole transfer and a client
    // sending a byte at a time cannot extend it.
    connection->timer->start(connectionTimeout_);
    connections_.emplace(fd, std::move(connection));
  }
}

void URLHandoffServer::readFrom(int fd) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  Connection& connection = *found->second;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      connection.text.append(buffer, static_cast<std::size_t>(n));
      // Tested after each piece, so the stored text can exceed the limit by less than one buffer
      // before it is refused. Exactly 8192 bytes are still allowed; 8193 are not.
      if (connection.text.size() > kMaxHandoffURLBytes) {
        finish(fd, false);
        return;
      }
      continue;
    }
    if (n == 0) {
      // End of stream marks the text as complete, so it is judged only now. finish() destroys the
      // connection, so the reference above must not be used afterwards.
      finish(fd, isAcceptableHandoffText(connection.text));
      return;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) finish(fd, false);
    return;
  }
}

void URLHandoffServer::finish(int fd, bool accepted) {
  const auto found = connections_.find(fd);
  if (found == connections_.end()) return;
  // Taken out of the map but kept alive here, because its text is still needed for the signal at
  // the end.
  std::unique_ptr<Connection> connection = std::move(found->second);
  connections_.erase(found);
  // The answer goes out before received() is emitted, so "accepted" tells the client that the text
  // was taken, not that anything was opened.
  const char answer = accepted ? kAccepted : kRefused;
  (void)::send(fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  // This may run inside the notifier's or the timer's own signal: they are
  // disabled now and deleted once control has left them.
  connection->notifier->setEnabled(false);
  connection->timer->stop();
  connection->notifier.release()->deleteLater();
  connection->timer.release()->deleteLater();
  ::close(fd);
  // The finished connection has left the map by now, so its place is free for a waiting client.
  resumeAccepting();
  // Emitted last, when the connection is closed and out of the map, so a slot that calls back into
  // the server finds its state settled. The text has passed the UTF-8 check, so the conversion
  // replaces no bytes.
  if (accepted) emit received(QString::fromUtf8(connection->text));
}

}  // namespace pexamo
