// SessionManager: owns the signed-in state. It turns an authorization code
// into a stored Session, hands out a session token that is valid when asked
// (renewing it with the refresh token when it has run out), ends the session
// on the server and locally, and drops the local session on request. It is
// the only writer of the stored session.
//
// Every operation is one work item on the serial queue
// "com.varnel.async-session-manager": it takes the session lock file
// "varnel-session-refresh.lock" in the locking container (waiting for other
// processes), starts its first storage or network call, releases the lock
// file at once and then waits on a semaphore until its work has reported. So
// the operations of one manager run one at a time in submission order, the
// lock file orders their start across processes, and nothing waits while
// holding the lock file. Waiting blocks a dispatch worker, which the global
// pool replaces; completions come from the storages' queues and the URL
// session's delegate queue and must not wait for another operation.
//
// Completions are called exactly once: on the thread of the component that
// finished last, or on the queue itself when the lock file cannot be taken
// or the exchange request cannot be built.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/async_key_value_storage.h"
#include "auth/auth_networking.h"
#include "auth/distributed_lock.h"
#include "auth/session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/result.h"

namespace varnel::auth {

class SessionManager final : public std::enable_shared_from_this<SessionManager> {
 public:
  // By the clock alone: valid until the session token runs out, then
  // refreshable until the refresh token runs out, then expired. An expiry
  // equal to the current time has run out.
  enum class SessionState { valid = 0, refreshable = 1, expired = 2, notStored = 3 };

  static constexpr std::string_view kQueueLabel = "com.varnel.async-session-manager";
  static constexpr std::string_view kLockFileName = "varnel-session-refresh.lock";

  // Nothing is opened yet.
  static std::shared_ptr<SessionManager> make(std::shared_ptr<AsyncKeyValueStorage> storage,
                                              std::shared_ptr<AuthNetworkingImpl> networking,
                                              const std::filesystem::path& lockingContainerURL);

  const std::shared_ptr<AsyncKeyValueStorage>& storage() const noexcept { return storage_; }
  const std::shared_ptr<AuthNetworkingImpl>& networking() const noexcept { return networking_; }
  const DistributedLock& distributedLock() const noexcept { return distributedLock_; }

  // Posts the code to the account API and stores the new session. The
  // operation counts as done (the next may start) once the write has begun;
  // the completion waits for it.
  void exchange(std::string authCode, std::string deviceID,
                std::function<void(platform::Result<Session>)> completion);
  // The stored session token while it is valid; otherwise (or when forced) a
  // renewal with the refresh token. Nothing stored, or both tokens run out
  // (the session is then removed): AuthenticationServiceError
  // authenticationRequired. A renewal the account API refuses (400, 401)
  // removes the session, but only while the store still holds the refresh
  // token that renewal used, so a renewal by another process is not undone;
  // it reports the API's own error.
  void validSessionToken(bool forceRenewal,
                         std::function<void(platform::Result<std::string>)> completion);
  // Ends the session on the server, then removes it. When the server call
  // fails the session is kept, unless `force`: then it is removed and the
  // failure still reported. Nothing stored: success without a request.
  void logout(bool force, std::function<void(platform::Result<void>)> completion);
  // Removes the stored session.
  void resetSession(std::function<void(platform::Result<void>)> completion);

  // Classifies a read of the stored session; takes no lock, uses no queue.
  static platform::Result<SessionState> sessionState(
      const platform::Result<std::optional<Session>>& stored);

 private:
  SessionManager(std::shared_ptr<AsyncKeyValueStorage> storage,
                 std::shared_ptr<AuthNetworkingImpl> networking,
                 const std::filesystem::path& lockingContainerURL);

  using Finished = std::function<void()>;
  // The common frame: queue, lock file, first call, semaphore.
  void perform(std::function<void(platform::Error)> lockFailed,
               std::function<void(Finished)> start);
  void refreshSession(const platform::Result<std::optional<Session>>& stored,
                      std::function<void(platform::Result<Session>)> completion);
  void removeSession(std::function<void(platform::Result<void>)> completion);

  platform::dispatch::QueuePtr queue_;
  DistributedLock distributedLock_;
  std::shared_ptr<AsyncKeyValueStorage> storage_;
  std::shared_ptr<AuthNetworkingImpl> networking_;
};

}  // namespace varnel::auth
