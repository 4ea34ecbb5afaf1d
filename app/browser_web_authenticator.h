// Signs in through the user's default browser: start() opens the sign-in page
// with the URL opener and waits until the app receives a URL with the
// session's callback scheme ("varnel") and hands it to handleCallbackURL().
// The scheme handler of the desktop file delivers such URLs to the running
// window, which passes them on here.
//
// The default browser shares cookies and website data with the user's own
// browsing: prefersEphemeralWebBrowserSession cannot be honoured there.
//
// One sign-in waits at a time: starting another ends the earlier one as
// cancelled (Error::unknown), and so does cancel(). A page that cannot be
// opened ends the sign-in at once with Error::unknown. The browser may never
// come back (a closed tab, a page that does not load, a browser that does not
// start): the wait then ends as cancelled once the time limit has passed.
// Thread-safe; the awaiting task continues on the thread that hands over the
// callback (or cancels, or runs the time limit's timer).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/url_opener.h"
#include "app/web_authenticator.h"
#include "platform/concurrency/continuation.h"
#include "platform/dispatch/dispatch.h"

namespace pexamo {

// How long a browser sign-in may wait for its callback.
inline constexpr std::chrono::milliseconds kBrowserSignInTimeLimit = std::chrono::minutes(10);

class BrowserWebAuthenticator final : public WebAuthenticator {
 public:
  // `timeLimit` is shortened only by tests.
  explicit BrowserWebAuthenticator(std::shared_ptr<URLOpener> opener,
                                   std::chrono::milliseconds timeLimit = kBrowserSignInTimeLimit);
  ~BrowserWebAuthenticator() override;

  platform::Task<WebAuthenticationResult> start(WebAuthenticationSession session) override;

  // Ends the waiting sign-in with what `url` carries, when its scheme is the
  // waiting session's callback scheme (compared without regard to case).
  // False, with nothing done, when no sign-in waits or the scheme differs.
  bool handleCallbackURL(const std::string& url) override;
  // Ends the waiting sign-in as cancelled by the user, if there is one.
  void cancel() override;
  bool isWaiting() const;
  std::chrono::milliseconds timeLimit() const { return timeLimit_; }

 private:
  using Continuation = platform::CheckedThrowingContinuation<WebAuthenticationResult>;
  struct Pending {
    Continuation continuation;
    std::string callbackScheme;
    std::uint64_t id;
    platform::dispatch::WorkItemPtr timeLimit;
  };
  // Shared with the time limit's timer, which may fire after this object is
  // gone.
  struct State {
    std::mutex mutex;
    std::optional<Pending> pending;
    std::uint64_t nextId = 1;

    // The waiting sign-in (only the one with `id`, when given), taken out of
    // the state with its timer cancelled.
    std::optional<Pending> take(std::optional<std::uint64_t> id = std::nullopt);
  };

  std::shared_ptr<URLOpener> opener_;
  std::chrono::milliseconds timeLimit_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace pexamo
