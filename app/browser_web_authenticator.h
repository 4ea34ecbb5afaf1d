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
// come back; the wait then lasts until the next start() or cancel().
// Thread-safe; the awaiting task continues on the thread that hands over the
// callback (or cancels).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/url_opener.h"
#include "app/web_authenticator.h"
#include "platform/concurrency/continuation.h"

namespace pexamo {

class BrowserWebAuthenticator final : public WebAuthenticator {
 public:
  explicit BrowserWebAuthenticator(std::shared_ptr<URLOpener> opener);
  ~BrowserWebAuthenticator() override;

  platform::Task<WebAuthenticationResult> start(WebAuthenticationSession session) override;

  // Ends the waiting sign-in with what `url` carries, when its scheme is the
  // waiting session's callback scheme (compared without regard to case).
  // False, with nothing done, when no sign-in waits or the scheme differs.
  bool handleCallbackURL(const std::string& url) override;
  // Ends the waiting sign-in as cancelled by the user, if there is one.
  void cancel();
  bool isWaiting() const;

 private:
  using Continuation = platform::CheckedThrowingContinuation<WebAuthenticationResult>;
  struct Pending {
    Continuation continuation;
    std::string callbackScheme;
    std::uint64_t id;
  };

  std::optional<Pending> takePending(std::optional<std::uint64_t> id = std::nullopt);

  std::shared_ptr<URLOpener> opener_;
  mutable std::mutex mutex_;
  std::optional<Pending> pending_;
  std::uint64_t nextId_ = 1;
};

}  // namespace pexamo
