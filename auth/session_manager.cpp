#include "auth/session_manager.h"

#include <chrono>

#include "auth/errors.h"

namespace varnel::auth {
namespace {

using platform::Error;
using platform::Result;

const std::string kSessionKey(kActiveSessionKey);

Error authenticationRequired() {
  return AuthenticationServiceError(AuthenticationServiceError::Kind::authenticationRequired);
}

}  // namespace

std::shared_ptr<SessionManager> SessionManager::make(
    std::shared_ptr<AsyncKeyValueStorage> storage, std::shared_ptr<AuthNetworkingImpl> networking,
    const std::filesystem::path& lockingContainerURL) {
  return std::shared_ptr<SessionManager>(
      new SessionManager(std::move(storage), std::move(networking), lockingContainerURL));
}

SessionManager::SessionManager(std::shared_ptr<AsyncKeyValueStorage> storage,
                               std::shared_ptr<AuthNetworkingImpl> networking,
                               const std::filesystem::path& lockingContainerURL)
    : queue_(platform::dispatch::Queue::makeSerial(std::string(kQueueLabel))),
      distributedLock_(lockingContainerURL / kLockFileName),
      storage_(std::move(storage)),
      networking_(std::move(networking)) {}

void SessionManager::perform(std::function<void(Error)> lockFailed,
                             std::function<void(Finished)> start) {
  queue_->async(
      [self = shared_from_this(), lockFailed = std::move(lockFailed), start = std::move(start)] {
        const platform::dispatch::Semaphore semaphore(0);
        try {
          self->distributedLock_.acquire();
        } catch (const DistributedLock::Error& error) {
          lockFailed(error);
          return;
        }
        start([semaphore] { semaphore.signal(); });
        // The lock file covers the start of the operation only.
        self->distributedLock_.unlock();
        semaphore.wait();
      });
}

void SessionManager::removeSession(std::function<void(Result<void>)> completion) {
  storage_->store<Session>(std::nullopt, kSessionKey, std::move(completion));
}

void SessionManager::exchange(std::string authCode, std::string deviceID,
                              std::function<void(Result<Session>)> completion) {
  perform([completion](Error error) { completion(platform::failure(std::move(error))); },
          [self = shared_from_this(), authCode = std::move(authCode),
           deviceID = std::move(deviceID), completion](Finished finished) {
            self->networking_->exchange(
                authCode, deviceID, [self, completion, finished](Result<Session> result) {
                  if (const Error* error = result.failure()) {
                    completion(platform::failure(*error));
                    finished();
                    return;
                  }
                  const Session session = *result.success();
                  self->storage_->set(session, kSessionKey,
                                      [completion, session](Result<void> stored) {
                                        if (const Error* error = stored.failure()) {
                                          completion(platform::failure(*error));
                                        } else {
                                          completion(platform::success(session));
                                        }
                                      });
                  finished();
                });
          });
}

void SessionManager::validSessionToken(bool forceRenewal,
                                       std::function<void(Result<std::string>)> completion) {
  perform([completion](Error error) { completion(platform::failure(std::move(error))); },
          [self = shared_from_this(), forceRenewal, completion](Finished finished) {
            const auto done = [completion, finished](Result<std::string> result) {
              completion(std::move(result));
              finished();
            };
            self->storage_->get<Session>(
                kSessionKey, [self, forceRenewal, done](Result<std::optional<Session>> read) {
                  if (const Error* error = read.failure()) {
                    done(platform::failure(*error));
                    return;
                  }
                  const std::optional<Session>& session = *read.success();
                  if (!session) {
                    done(platform::failure(authenticationRequired()));
                    return;
                  }
                  const auto now = std::chrono::system_clock::now();
                  const bool tokenValid = session->sessionTokenExpirationDate > now;
                  if (tokenValid && !forceRenewal) {
                    done(platform::success(session->sessionToken));
                    return;
                  }
                  if (!tokenValid && !(session->refreshTokenExpirationDate > now)) {
                    self->removeSession([done](Result<void>) {
                      done(platform::failure(authenticationRequired()));
                    });
                    return;
                  }
                  // The renewal reads the stored record again.
                  self->storage_->get<Session>(
                      kSessionKey, [self, done](Result<std::optional<Session>> again) {
                        self->refreshSession(again, [done](Result<Session> renewed) {
                          if (const Error* error = renewed.failure()) {
                            done(platform::failure(*error));
                          } else {
                            done(platform::success(renewed.success()->sessionToken));
                          }
                        });
                      });
                });
          });
}

void SessionManager::refreshSession(const Result<std::optional<Session>>& stored,
                                    std::function<void(Result<Session>)> completion) {
  if (const Error* error = stored.failure()) {
    completion(platform::failure(*error));
    return;
  }
  if (!stored.success()->has_value()) {
    completion(platform::failure(authenticationRequired()));
    return;
  }
  const Session session = **stored.success();

  const auto failed = [self = shared_from_this(), usedRefreshToken = session.refreshToken,
                       completion](Error error) {
    if (!isAuthenticationRequired(error)) {
      completion(platform::failure(std::move(error)));
      return;
    }
    // Only the session this renewal used is dropped: another process may
    // have renewed meanwhile, and its session stays.
    self->storage_->removeIf<Session>(
        kSessionKey,
        [usedRefreshToken](const Result<std::optional<Session>>& current) {
          return current.isSuccess() && current.success()->has_value() &&
                 (*current.success())->refreshToken == usedRefreshToken;
        },
        [completion, error](Result<bool>) { completion(platform::failure(error)); });
  };

  platform::URLRequest request;
  try {
    const nlohmann::json body = {{"grant_type", "refresh_token"},
                                 {"refresh_token", session.refreshToken}};
    request = networking_->makeRequest(networking_->endpoints().baseURL + "/v1/token", true, body,
                                       session.sessionToken);
  } catch (...) {
    failed(Error::fromCurrentException());
    return;
  }
  networking_->send<BackendSessionResponse>(
      std::move(request),
      [self = shared_from_this(), failed, completion](Result<BackendSessionResponse> answer) {
        if (const Error* error = answer.failure()) {
          failed(*error);
          return;
        }
        const Session renewed = answer.success()->makeSession();
        self->storage_->set(renewed, kSessionKey, [completion, renewed](Result<void> written) {
          if (const Error* error = written.failure()) {
            completion(platform::failure(*error));
          } else {
            completion(platform::success(renewed));
          }
        });
      });
}

void SessionManager::logout(bool force, std::function<void(Result<void>)> completion) {
  perform([completion](Error error) { completion(platform::failure(std::move(error))); },
          [self = shared_from_this(), force, completion](Finished finished) {
            const auto done = [completion, finished](Result<void> result) {
              completion(std::move(result));
              finished();
            };
            self->storage_->get<Session>(
                kSessionKey, [self, force, done](Result<std::optional<Session>> read) {
                  if (const Error* error = read.failure()) {
                    done(platform::failure(*error));
                    return;
                  }
                  if (!read.success()->has_value()) {
                    done(platform::success());
                    return;
                  }
                  const Session& session = **read.success();
                  const auto serverFailed = [self, force, done](Error error) {
                    if (!force) {
                      done(platform::failure(std::move(error)));
                      return;
                    }
                    self->removeSession([done, error](Result<void> removed) {
                      if (const Error* storageError = removed.failure()) {
                        done(platform::failure(*storageError));
                      } else {
                        done(platform::failure(error));
                      }
                    });
                  };
                  platform::URLRequest request;
                  try {
                    const nlohmann::json body = {{"access_token", session.sessionToken}};
                    request = self->networking_->makeRequest(
                        self->networking_->endpoints().baseURL + "/v1/logout", true, body,
                        std::nullopt);
                  } catch (...) {
                    serverFailed(Error::fromCurrentException());
                    return;
                  }
                  self->networking_->sendIgnoringBody(
                      std::move(request), [self, done, serverFailed](Result<void> answer) {
                        if (const Error* error = answer.failure()) {
                          serverFailed(*error);
                          return;
                        }
                        self->removeSession(done);
                      });
                });
          });
}

void SessionManager::resetSession(std::function<void(Result<void>)> completion) {
  perform([completion](Error error) { completion(platform::failure(std::move(error))); },
          [self = shared_from_this(), completion](Finished finished) {
            self->removeSession([completion, finished](Result<void> result) {
              completion(std::move(result));
              finished();
            });
          });
}

Result<SessionManager::SessionState> SessionManager::sessionState(
    const Result<std::optional<Session>>& stored) {
  if (const Error* error = stored.failure()) return platform::failure(*error);
  const std::optional<Session>& session = *stored.success();
  if (!session) return platform::success(SessionState::notStored);
  const auto now = std::chrono::system_clock::now();
  if (session->sessionTokenExpirationDate > now) return platform::success(SessionState::valid);
  if (session->refreshTokenExpirationDate > now) {
    return platform::success(SessionState::refreshable);
  }
  return platform::success(SessionState::expired);
}

}  // namespace varnel::auth
