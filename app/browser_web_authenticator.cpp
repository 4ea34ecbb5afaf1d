/*
 * Turns a browser round trip into one awaitable result. start() parks a continuation in the shared
 * state and opens the page; a callback, a cancel, the timer, a failed open or a newer start then
 * takes it out under the mutex and resumes it. Taking it out first keeps two of these from
 * resuming the same continuation. Resuming happens after the lock is released, because the
 * awaiting code may run at once on this thread and call back in here.
 */
#include "app/browser_web_authenticator.h"

#include <boost/url/parse.hpp>

namespace pexamo {

BrowserWebAuthenticator::BrowserWebAuthenticator(std::shared_ptr<URLOpener> opener,
                                                 std::chrono::milliseconds timeLimit)
    : opener_(std::move(opener)), timeLimit_(timeLimit) {}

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
          const std::lock_guard lock(state_->mutex);
          id = state_->nextId++;
          previous = std::move(state_->pending);
          // A browser that never comes back must not keep the sign-in waiting
          // for ever: the limit ends it as a cancelled one.
          auto timer = platform::dispatch::WorkItem::make(
              [weak = std::weak_ptr<State>(state_), id] {
                // The timer holds the state weakly, so a pending timer does not keep it alive.
                const auto state = weak.lock();
                if (!state) return;
                // The id limits the timer to its own sign-in: if sign-in 1 was replaced by 2, a
                // late timer 1 takes nothing.
                if (auto expired = state->take(id)) {
                  expired->continuation.resumeThrowing(
                      WebAuthenticationSession::Error::unknown());
                }
              });
          state_->pending =
              Pending{std::move(continuation), session.callbackURLScheme, id, std::move(timer)};
          platform::dispatch::Queue::global()->asyncAfter(timeLimit_, state_->pending->timeLimit);
        }
        if (previous) {
          previous->timeLimit->cancel();
          previous->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
        }
        // The page is opened only after the continuation is stored, so a callback arriving while
        // open() still runs finds it.
        if (!opener_->open(session.oAuthURL)) {
          if (auto mine = state_->take(id)) {
            mine->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
          }
        }
      });
}

bool BrowserWebAuthenticator::handleCallbackURL(const std::string& url) {
  const bool parses = boost::urls::parse_uri(url).has_value();
  std::optional<Pending> pending;
  {
    const std::lock_guard lock(state_->mutex);
    // A URL that does not parse is also refused, and the sign-in goes on waiting.
    if (!state_->pending || !parses || !isCallbackURL(url, state_->pending->callbackScheme)) {
      return false;
    }
    pending = std::move(state_->pending);
    state_->pending.reset();
  }
  pending->timeLimit->cancel();
  try {
    pending->continuation.resume(handleWebAuthCallback(url, std::nullopt));
  } catch (...) {
    // An error thrown while reading the callback reaches the awaiting task; the URL still counts
    // as handled.
    pending->continuation.resumeThrowing(std::current_exception());
  }
  return true;
}

void BrowserWebAuthenticator::cancel() {
  if (auto pending = state_->take()) {
    pending->continuation.resumeThrowing(WebAuthenticationSession::Error::unknown());
  }
}

bool BrowserWebAuthenticator::isWaiting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->pending.has_value();
}

std::optional<BrowserWebAuthenticator::Pending> BrowserWebAuthenticator::State::take(
    std::optional<std::uint64_t> id) {
  std::optional<Pending> taken;
  {
    const std::lock_guard lock(mutex);
    if (!pending || (id && pending->id != *id)) return std::nullopt;
    taken = std::move(pending);
    // A moved-from optional still holds a value, so without the reset isWaiting() would stay true.
    pending.reset();
  }
  taken->timeLimit->cancel();
  return taken;
}

}  // namespace pexamo
