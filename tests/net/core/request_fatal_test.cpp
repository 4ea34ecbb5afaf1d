// Programming errors that stop the process, in child processes.
#include <gtest/gtest.h>

#include <chrono>

#include "net/core/session.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;

// A request kind the session does not know how to perform.
class OddRequest final : public Request {
 public:
  using Request::Request;
};

class RequestFatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RequestFatalTest, AnUnsupportedRequestKindStopsThePipeline) {
  EXPECT_DEATH(
      {
        const auto session = Session::make(platform::URLSessionConfiguration::ephemeral());
        const auto queue = session->rootQueue();
        session->perform(std::make_shared<OddRequest>(UUID::random(), queue, queue, nullptr,
                                                      nullptr, std::weak_ptr<RequestDelegate>()));
        platform::dispatch::Semaphore(0).waitFor(std::chrono::seconds(20));
      },
      "Attempted to perform unsupported Request subclass: pneumatic::.*OddRequest");
}

TEST_F(RequestFatalTest, NoSessionIsMadeFromABackgroundConfiguration) {
  EXPECT_DEATH(Session::make(platform::URLSessionConfiguration::background("org.example.bg")),
               "background configuration");
}

TEST_F(RequestFatalTest, SecondHandlersAndTheBaseTaskFactoryAreRefused) {
  const auto queue = Queue::makeSerial("test.fatal");
  const auto request = std::make_shared<OddRequest>(UUID::random(), queue, queue, nullptr, nullptr,
                                                    std::weak_ptr<RequestDelegate>());
  class Follow final : public RedirectHandler {
   public:
    void willRedirect(const std::shared_ptr<platform::URLSessionTask>&, platform::URLRequest r,
                      const std::shared_ptr<const platform::HTTPURLResponse>&,
                      std::function<void(std::optional<platform::URLRequest>)> done) override {
      done(std::move(r));
    }
  };
  request->redirect(std::make_shared<Follow>());
  EXPECT_DEATH(request->redirect(std::make_shared<Follow>()),
               "Redirect handler has already been set");
  const auto session = platform::URLSession::make(platform::URLSessionConfiguration::ephemeral());
  EXPECT_DEATH(request->createTask(platform::URLRequest(*platform::URL::parse("http://x.invalid/")),
                                   *session),
               "Subclasses must override.");
  session->invalidateAndCancel();
}

}  // namespace
}  // namespace pneumatic
