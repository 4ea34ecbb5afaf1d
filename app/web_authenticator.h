// Runs desktop sign-ins (web_authentication_session.h): the default browser
// and the "varnel" scheme handler in the app (browser_web_authenticator.h), a
// fake in tests.
#pragma once

#include <string>

#include "app/web_authentication_session.h"
#include "platform/concurrency/task.h"

namespace pexamo {

// Runs sign-ins. start() completes exactly once, on any thread: with the
// result, or by throwing (see handleWebAuthCallback).
class WebAuthenticator {
 public:
  virtual ~WebAuthenticator() = default;
  virtual platform::Task<WebAuthenticationResult> start(WebAuthenticationSession session) = 0;
  // Offered every URL the app receives before anything else sees it: true
  // when it was the callback a waiting sign-in expected (it is then used up).
  // Authenticators whose sign-in window receives its callback itself keep the
  // default.
  virtual bool handleCallbackURL(const std::string& url) {
    (void)url;
    return false;
  }
  // Ends the waiting sign-in, if there is one, as cancelled by the user (its
  // start() throws as for a cancelled sheet). Authenticators whose sign-in
  // window has its own cancel control keep the default, which does nothing.
  virtual void cancel() {}
};

}  // namespace pexamo
