// Internal: a server-trust question that a TLS handshake waits for. The
// transfer (or WebSocket) thread blocks in wait(); the delegate's answer, a
// cancel of the task or the session's invalidation ends the wait, from any
// thread. Nothing that answers ever waits for the blocked thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/credentials.h"
#include "platform/urlsession/url_error_codes.h"

namespace platform {
class URLSession;
class URLSessionTask;
}  // namespace platform

namespace platform::detail {

struct TrustWait {
  enum class Outcome { answered, abandoned, timedOut };

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool abandoned = false;
  URLSessionAuthChallengeDisposition disposition =
      URLSessionAuthChallengeDisposition::performDefaultHandling;
  std::optional<URLCredential> credential;

  void answer(URLSessionAuthChallengeDisposition d, std::optional<URLCredential> c) {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      disposition = d;
      credential = std::move(c);
    }
    changed.notify_all();
  }
  void abandon() {
    {
      std::lock_guard lock(mutex);
      if (done) return;
      done = abandoned = true;
    }
    changed.notify_all();
  }
  Outcome wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, limit, [&] { return done; })) return Outcome::timedOut;
    return abandoned ? Outcome::abandoned : Outcome::answered;
  }
};

// The pending waits of one session, by task, so that cancel and invalidation
// can end them from other threads.
class TrustWaits {
 public:
  void add(const void* task, const std::shared_ptr<TrustWait>& wait) {
    std::lock_guard lock(mutex_);
    waits_.emplace(task, wait);
  }
  void remove(const void* task, const std::shared_ptr<TrustWait>& wait) {
    std::lock_guard lock(mutex_);
    for (auto it = waits_.lower_bound(task); it != waits_.end() && it->first == task; ++it) {
      if (it->second.lock() == wait) {
        waits_.erase(it);
        return;
      }
    }
  }
  // Every wait of the task, or of all tasks when `task` is null.
  void abandon(const void* task) {
    std::multimap<const void*, std::weak_ptr<TrustWait>> chosen;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [t, w] : waits_) {
        if (!task || t == task) chosen.emplace(t, w);
      }
    }
    for (auto& [t, w] : chosen) {
      if (auto wait = w.lock()) wait->abandon();
    }
  }

 private:
  std::mutex mutex_;
  std::multimap<const void*, std::weak_ptr<TrustWait>> waits_;
};

// Default handling of server trust: the chain against the system's anchors
// and the host name. Never a shortcut that accepts without checking.
struct TrustDecision {
  bool accepted = false;
  std::optional<URLErrorCode> failure;
  std::optional<std::string> detail;
};
TrustDecision decideServerTrust(const SecTrustRef& trust, const std::string& host,
                                URLSessionAuthChallengeDisposition disposition,
                                const std::optional<URLCredential>& credential);

// Everything a TLS handshake needs to put the server-trust question to the
// delegate and wait for the answer.
struct HandshakeTrust {
  std::shared_ptr<URLSession> session;
  std::shared_ptr<URLSessionTask> task;
  dispatch::QueuePtr delegateQueue;
  TrustWaits* waits = nullptr;
  std::optional<URL> url;
  double limitSeconds = 60;
  bool hasDelegate = false;
};

struct HandshakeAnswer {
  TrustWait::Outcome outcome = TrustWait::Outcome::timedOut;
  URLSessionAuthChallengeDisposition disposition =
      URLSessionAuthChallengeDisposition::performDefaultHandling;
  std::optional<URLCredential> credential;
};
// Puts a challenge to the delegate from inside a TLS handshake and blocks
// until it answers, the task is cancelled or the limit passes.
HandshakeAnswer askInHandshake(const HandshakeTrust& context,
                               const URLAuthenticationChallenge& challenge);

// Makes the handshake ask the delegate for a client certificate when the
// server requests one (an SSL_CTX*); `contextOf(owner)` describes the task.
void installClientCertificateCallback(void* sslContext, void* owner,
                                      HandshakeTrust (*contextOf)(void* owner));

// Called from OpenSSL's certificate-verification callback (an
// X509_STORE_CTX*): builds the trust object from the peer's chain, asks the
// delegate (blocking this thread until it answers, the task is cancelled or
// the limit passes) or applies default handling.
TrustDecision evaluateHandshakeTrust(void* storeContext, const HandshakeTrust& context);

}  // namespace platform::detail
