#include "app/browser_web_authenticator.h"

#include <strings.h>

#include <boost/url/parse.hpp>

namespace pexamo {

BrowserWebAuthenticator::BrowserWebAuthenticator(std::shared_ptr<URLOpener> opener)
    : opener_(std::move(opener)) {}

BrowserWebAuthenticator::~BrowserWebAuthenticator() {
  // Nobody can hand over the callback any more: the waiting task must not hang.
  cancel();
}

platform::Task<WebAuthenticationResult> BrowserWebAuthenticator::start(
    WebAuthenticationSession session) {
  co_return co_await platform::withCheckedThrowingContinuation<WebAuthenticationResult>(
      "start()", [this, &session](Continuation continuation) {
        std::optional<Pending> previous;
        std::uint64_t id = 0;
        {
          const std::lock_guard lock(mutex_);
          previous = std::move(pending_);
          id = nextId_++;
          pending_ = Pending{std::move(continuation), session.callbackURLScheme, id};
        }
        if (previous)
          previous->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
        if (!opener_->open(session.oAuthURL)) {
          if (auto mine = takePending(id)) {
            mine->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
          }
        }
      });
}

bool BrowserWebAuthenticator::handleCallbackURL(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  std::optional<Pending> pending;
  {
    const std::lock_guard lock(mutex_);
    if (!pending_ || !parsed) return false;
    const std::string_view scheme = parsed->scheme();
    const std::string& expected = pending_->callbackScheme;
    if (scheme.size() != expected.size() ||
        ::strncasecmp(scheme.data(), expected.data(), scheme.size()) != 0) {
      return false;
    }
    pending = std::move(pending_);
    pending_.reset();
  }
  try {
    pending->continuation.resume(handleWebAuthCallback(url, std::nullopt));
  } catch (...) {
    pending->continuation.resumeThrowing(std::current_exception());
  }
  return true;
}

void BrowserWebAuthenticator::cancel() {
  if (auto pending = takePending()) {
    pending->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
  }
}

bool BrowserWebAuthenticator::isWaiting() const {
  const std::lock_guard lock(mutex_);
  return pending_.has_value();
}

std::optional<BrowserWebAuthenticator::Pending> BrowserWebAuthenticator::takePending(
    std::optional<std::uint64_t> id) {
  const std::lock_guard lock(mutex_);
  if (!pending_ || (id && pending_->id != *id)) return std::nullopt;
  std::optional<Pending> taken = std::move(pending_);
  pending_.reset();
  return taken;
}

}  // namespace pexamo
