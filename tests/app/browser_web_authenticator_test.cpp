/*
 * Runs a browser sign-in without a browser: the opener only records the page URL, and the tests
 * hand callback URLs straight to the authenticator. Starting a session gives a task, which one
 * event then settles: a complete callback, an incomplete one, a page that won't open, a newer
 * sign-in, a cancel, the time limit or destruction. Of these, only the complete callback gives a
 * result; after the others get() throws WebAuthenticationSession::Error.
 */
#include "app/browser_web_authenticator.h"

#include <gtest/gtest.h>

#include <thread>

namespace pexamo {
namespace {

class RecordingOpener final : public URLOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return succeeds;
  }
  std::vector<std::string> opened;
  bool succeeds = true;
};

const WebAuthenticationSession kSession{"https://signin.test.invalid/auth-desktop", "varnel", true};

class BrowserWebAuthenticatorTest : public testing::Test {
 protected:
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  // Held in an optional so that a test can rebuild it with a short time limit or destroy it
  // mid-wait. It must stay below opener, which its initializer copies.
  std::optional<BrowserWebAuthenticator> authenticator{std::in_place, opener};
};

TEST_F(BrowserWebAuthenticatorTest, OpensThePageAndTakesOnlyItsOwnCallback) {
  const auto task = authenticator->start(kSession);
  EXPECT_EQ(opener->opened, std::vector<std::string>{kSession.oAuthURL});
  EXPECT_TRUE(authenticator->isWaiting());
  EXPECT_FALSE(task.isDone());

  // The first URL carries the right query items under a foreign scheme, so the scheme decides and
  // not the query. A refused URL must leave the sign-in waiting.
  EXPECT_FALSE(
      authenticator->handleCallbackURL("https://example.test/?access_token=A&user_email=B"));
  EXPECT_FALSE(
      authenticator->handleCallbackURL("com.brumor.marketplace.ios.eu://auth/callback?code=1"));
  EXPECT_FALSE(authenticator->handleCallbackURL("not a url"));
  EXPECT_TRUE(authenticator->isWaiting());

  // Schemes compare without regard to case; the callback may come from any thread.
  bool taken = false;
  std::thread([&] {
    taken = authenticator->handleCallbackURL("VARNEL://auth?access_token=A&user_email=B");
  }).join();
  // join() orders the thread's write before this read, so a plain bool is enough.
  EXPECT_TRUE(taken);
  ASSERT_TRUE(task.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(task.get(), (WebAuthenticationResult{"A", "B"}));
  EXPECT_FALSE(authenticator->isWaiting());
  // The first callback used up the session, so a repeat of it finds nothing waiting.
  EXPECT_FALSE(authenticator->handleCallbackURL("varnel://auth?access_token=A&user_email=B"));
}

TEST_F(BrowserWebAuthenticatorTest, IncompleteCallbackIsUsedUpAndFails) {
  const auto task = authenticator->start(kSession);
  // True means the URL belonged to this sign-in, not that it was usable; the missing user_email
  // shows only through the task.
  EXPECT_TRUE(authenticator->handleCallbackURL("varnel://auth?access_token=A"));
  ASSERT_TRUE(task.isDone());
  EXPECT_THROW(task.get(), WebAuthenticationSession::Error);
}

TEST_F(BrowserWebAuthenticatorTest, UnopenablePageFailsAtOnce) {
  opener->succeeds = false;
  const auto task = authenticator->start(kSession);
  ASSERT_TRUE(task.isDone());
  EXPECT_THROW(task.get(), WebAuthenticationSession::Error);
  EXPECT_FALSE(authenticator->isWaiting());
}

TEST_F(BrowserWebAuthenticatorTest, NewSignInOrCancelEndsTheWaitingOne) {
  const auto first = authenticator->start(kSession);
  const auto second = authenticator->start(kSession);
  ASSERT_TRUE(first.isDone());
  EXPECT_THROW(first.get(), WebAuthenticationSession::Error);
  EXPECT_FALSE(second.isDone());
  authenticator->cancel();
  ASSERT_TRUE(second.isDone());
  EXPECT_THROW(second.get(), WebAuthenticationSession::Error);
  authenticator->cancel();  // nothing waits: nothing happens
}

TEST_F(BrowserWebAuthenticatorTest, TheTimeLimitEndsAWaitThatNothingElseEnds) {
  EXPECT_EQ(authenticator->timeLimit(), std::chrono::minutes(10));
  // emplace destroys the authenticator with the ten-minute default and builds one with 100 ms. The
  // 30 seconds below are just an upper bound for slow machines.
  authenticator.emplace(opener, std::chrono::milliseconds(100));
  const auto task = authenticator->start(kSession);
  ASSERT_TRUE(task.waitFor(std::chrono::seconds(30)));
  EXPECT_THROW(task.get(), WebAuthenticationSession::Error);
  EXPECT_FALSE(authenticator->isWaiting());
  EXPECT_FALSE(authenticator->handleCallbackURL("varnel://auth?access_token=A&user_email=B"));
}

TEST_F(BrowserWebAuthenticatorTest, EachSignInHasATimeLimitOfItsOwn) {
  authenticator.emplace(opener, std::chrono::milliseconds(300));
  // The first one's limit must not end the second, which came back in time.
  const auto first = authenticator->start(kSession);
  const auto second = authenticator->start(kSession);
  ASSERT_TRUE(first.isDone());
  EXPECT_TRUE(authenticator->handleCallbackURL("varnel://auth?access_token=A&user_email=B"));
  ASSERT_TRUE(second.waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(second.get(), (WebAuthenticationResult{"A", "B"}));
  // A later one gets a limit of its own.
  const auto third = authenticator->start(kSession);
  // No callback is sent for this one, so only its own 300 ms limit can end it.
  ASSERT_TRUE(third.waitFor(std::chrono::seconds(30)));
  EXPECT_THROW(third.get(), WebAuthenticationSession::Error);
}

TEST_F(BrowserWebAuthenticatorTest, DestructionEndsTheWait) {
  const auto task = authenticator->start(kSession);
  authenticator.reset();
  // The task outlives the authenticator and is already settled when reset() returns, so no waiter
  // is left hanging.
  ASSERT_TRUE(task.isDone());
  EXPECT_THROW(task.get(), WebAuthenticationSession::Error);
}

}  // namespace
}  // namespace pexamo
