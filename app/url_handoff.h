// One window per user session: the first launch claims the instance lock and
// listens on a local socket; a later launch hands its URL (or nothing, to bring
// the window to the front) to it and exits.
//
// Everything lives in $XDG_RUNTIME_DIR/pexamo (created 0700): the lock file
// "instance.lock" (flock, held for the primary's life) and the socket
// "handoff.sock". The runtime directory must be an absolute path to a
// directory of this user with mode 0700, as the XDG base-directory rules promise;
// otherwise there is no hand-off and every launch opens its own window (never
// a name in a shared temporary directory).
//
// Protocol: the client connects, writes at most kMaxHandoffURLBytes of UTF-8
// (the URL, or nothing), shuts down its writing side, and reads one byte: '1'
// when the URL was taken, '0' when it was refused. Both sides check the peer's
// user id (SO_PEERCRED): only the same user is served or trusted.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;

namespace pexamo {

inline constexpr std::size_t kMaxHandoffURLBytes = 8192;

// $XDG_RUNTIME_DIR/pexamo, created (0700) when missing; nullopt when the
// runtime directory is unset, relative, not ours, not 0700, or the path is too
// long for a socket name.
std::optional<std::filesystem::path> handoffDirectory();
std::filesystem::path handoffSocketPath(const std::filesystem::path& directory);

// True when `text` may be handed over and opened: valid UTF-8 without control
// characters, and either empty or an absolute URL (scheme ":" ...).
bool isAcceptableHandoffText(std::string_view text);

// The flock of the primary instance; released when destroyed (or when the
// process ends, however it ends). Movable.
class InstanceLock final {
 public:
  // The lock when no other process holds it; nullopt when one does. Throws
  // std::system_error when the lock file cannot be opened.
  static std::optional<InstanceLock> tryClaim(const std::filesystem::path& directory);
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Outcome of handOffURL().
enum class HandoffResult { delivered, refused, noListener, failed };

// Sends `text` to the instance listening at `socketPath`, retrying the
// connection until `timeout` while the listener is still starting. Blocking;
// any thread; needs no QCoreApplication.
HandoffResult handOffURL(const std::filesystem::path& socketPath, std::string_view text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The primary's side: listens on the socket and emits received() for every
// accepted hand-off. Connections of other users, texts longer than
// kMaxHandoffURLBytes, unacceptable texts and connections that take longer
// than the per-connection time limit are dropped without effect. At most
// maxConnections() connections are served at once (256, or a quarter of the
// open-file limit when that is lower); further clients wait in the listen
// backlog (SOMAXCONN) until one of them finishes, and are then served.
// GUI thread only (socket notifiers); the socket file is removed on
// destruction.
class URLHandoffServer final : public QObject {
  Q_OBJECT

 public:
  // Listens on `socketPath`, replacing a stale socket file left by an instance
  // that died. Throws std::system_error when it cannot listen.
  explicit URLHandoffServer(std::filesystem::path socketPath, QObject* parent = nullptr);
  ~URLHandoffServer() override;

  const std::filesystem::path& socketPath() const { return socketPath_; }
  // How long a client may take to send its text.
  void setConnectionTimeout(std::chrono::milliseconds timeout) { connectionTimeout_ = timeout; }
  std::size_t maxConnections() const { return maxConnections_; }
  // Lowers (or raises) the limit of connections served at once; at least 1.
  void setMaxConnections(std::size_t limit);
  // Connections accepted and not finished yet.
  std::size_t connectionCount() const { return connections_.size(); }

 signals:
  // An empty text asks only to bring the window to the front.
  void received(const QString& text);

 private:
  struct Connection;
  void acceptConnections();
  void readFrom(int fd);
  void finish(int fd, bool accepted);
  void resumeAccepting();

  std::filesystem::path socketPath_;
  int listenFd_ = -1;
  std::unique_ptr<QSocketNotifier> listenNotifier_;
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::chrono::milliseconds connectionTimeout_ = std::chrono::seconds(5);
  std::size_t maxConnections_;
};

}  // namespace pexamo
