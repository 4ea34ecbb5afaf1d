// A bearer-token authenticator for the AuthenticationInterceptor tests.
//
// TokenCredential is a token with an "expired" flag. TokenAuthenticator writes
// "Authorization: Bearer <token>" (nothing for an empty token), treats a 401
// as a rejection, and refreshes by handing out "token-1", "token-2", ... on
// the calling thread, or holding each refresh until the test releases it, or
// failing with the error the test chose. Copies share one RefreshDesk, which
// any thread may use.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/features/authentication_interceptor.h"
#include "platform/dispatch/dispatch.h"

namespace pneumatic::test {

struct TokenCredential {
  std::string token;
  bool expired = false;
  bool needsRefresh() const { return expired; }
  bool operator==(const TokenCredential&) const = default;
};

// What the refreshes did and how the next ones behave.
class RefreshDesk final {
 public:
  using Done = std::function<void(platform::Result<TokenCredential>)>;

  // Later refreshes wait in line until release() (or run at once again after
  // setHolding(false)).
  void setHolding(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
  }
  // Later refreshes fail with `error` (none: they succeed).
  void setFailure(std::optional<platform::Error> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  // Later refreshed credentials carry this flag.
  void setRefreshedExpired(bool expired) {
    std::lock_guard lock(mutex_);
    refreshedExpired_ = expired;
  }

  int refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  // The tokens the refreshes started from, in order.
  std::vector<std::string> refreshedFrom() const {
    std::lock_guard lock(mutex_);
    return from_;
  }
  bool allOnQueue() const {
    std::lock_guard lock(mutex_);
    return offQueue_ == 0;
  }
  std::size_t held() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Waits (with a generous limit) until `count` refreshes are held.
  bool waitHeld(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_.size() >= count; });
  }
  // Answers the held refreshes, in order.
  void release() {
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard lock(mutex_);
      answers.swap(held_);
    }
    for (auto& answer : answers) answer();
  }

  void refresh(const TokenCredential& credential, Done done) {
    std::function<void()> answer;
    {
      std::lock_guard lock(mutex_);
      ++refreshes_;
      from_.push_back(credential.token);
      if (queueLabel_ && !onQueue()) ++offQueue_;
      if (failure_) {
        answer = [done, error = *failure_] { done(platform::failure(error)); };
      } else {
        answer = [done, next = TokenCredential{"token-" + std::to_string(refreshes_),
                                               refreshedExpired_}] {
          done(platform::success(next));
        };
      }
      if (holding_) {
        held_.push_back(std::move(answer));
        changed_.notify_all();
        return;
      }
    }
    answer();
  }

  // Refreshes are expected to run on the queue with this label.
  void expectQueue(std::string label) {
    std::lock_guard lock(mutex_);
    queueLabel_ = std::move(label);
  }

 private:
  bool onQueue() const {
    const auto current = platform::dispatch::Queue::current();
    return current && current->label() == *queueLabel_;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool refreshedExpired_ = false;
  std::optional<platform::Error> failure_;
  int refreshes_ = 0;
  int offQueue_ = 0;
  std::optional<std::string> queueLabel_;
  std::vector<std::string> from_;
  std::vector<std::function<void()>> held_;
};

struct TokenAuthenticator {
  using Credential = TokenCredential;

  std::shared_ptr<RefreshDesk> desk = std::make_shared<RefreshDesk>();

  static std::optional<std::string> header(const TokenCredential& credential) {
    if (credential.token.empty()) return std::nullopt;
    return "Bearer " + credential.token;
  }

  void applyCredential(const TokenCredential& credential, platform::URLRequest& request) const {
    if (const auto value = header(credential)) request.setValue(*value, "Authorization");
  }
  void refreshCredential(const TokenCredential& credential, const std::shared_ptr<Session>&,
                         RefreshDesk::Done done) const {
    desk->refresh(credential, std::move(done));
  }
  bool isAuthenticationFailure(const platform::URLRequest&,
                               const platform::HTTPURLResponse& response,
                               const platform::Error&) const {
    return response.statusCode() == 401;
  }
  bool isRequestAuthenticated(const platform::URLRequest& request,
                              const TokenCredential& credential) const {
    return request.value("Authorization") == header(credential);
  }
};

using TokenInterceptor = AuthenticationInterceptor<TokenAuthenticator>;

}  // namespace pneumatic::test
