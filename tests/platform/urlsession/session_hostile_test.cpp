// Replies of a hostile loopback server: bodies that expand a thousandfold,
// heads too large to hold, and replies that are not HTTP at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/urlsession/url_error.h"
#include "platform/urlsession/url_session.h"
#include "tests/support/python_server.h"

namespace platform {
namespace {

constexpr std::size_t kMiB = 1 << 20;

// Counts the body instead of keeping it, checks it is all zeros, and can hold
// the response question open on a thread of its own.
class CountingDelegate final : public URLSessionDelegate {
 public:
  std::chrono::milliseconds holdResponse{0};

  void didReceiveResponse(URLSession&, URLSessionDataTask&, std::shared_ptr<const URLResponse>,
                          std::function<void(URLSessionResponseDisposition)> completion) override {
    if (holdResponse.count() == 0) return completion(URLSessionResponseDisposition::allow);
    // Leaves the transfer time to read the whole compressed body while the
    // question is open; the outcome must not depend on how much it read.
    std::thread([completion, hold = holdResponse] {
      std::this_thread::sleep_for(hold);
      completion(URLSessionResponseDisposition::allow);
    }).detach();
  }
  void didReceiveData(URLSession&, URLSessionDataTask&, const Bytes& data) override {
    std::lock_guard lock(mutex_);
    received_ += data.size();
    // memchr-speed scan: the body is large and the tests run sanitized.
    if (!data.empty() &&
        (data.front() != 0 || std::memcmp(data.data(), data.data() + 1, data.size() - 1) != 0))
      nonZero_ = true;
  }
  void didCompleteWithError(URLSession&, URLSessionTask&, std::optional<Error> error) override {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    done_ = true;
    changed_.notify_all();
  }

  struct Outcome {
    std::size_t received = 0;
    bool nonZero = false;
    std::optional<Error> error;
  };
  std::optional<Outcome> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; }))
      return std::nullopt;
    return Outcome{received_, nonZero_, error_};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
  bool nonZero_ = false;
  std::optional<Error> error_;
  bool done_ = false;
};

// What a data task's completion handler got. The handler holds it: a test
// that gives up waiting leaves a task that still ends, and calls the
// handler, after the test's locals are gone.
struct HandlerOutcome {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<Bytes> body;
  std::optional<Error> error;

  static URLSessionDataTask::CompletionHandler into(std::shared_ptr<HandlerOutcome> outcome) {
    return [outcome](std::optional<Bytes> data, std::shared_ptr<const URLResponse>,
                     std::optional<Error> e) {
      std::lock_guard lock(outcome->mutex);
      outcome->body = std::move(data);
      outcome->error = std::move(e);
      outcome->done = true;
      outcome->changed.notify_all();
    };
  }
  bool wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return done; });
  }
};

class HostileReplyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<pexamo::test::PythonServer>(pexamo::test::PythonServerOptions{
        .script = "peers/hostile_server.py", .arguments = {}, .name = "hostile-server"});
  }
  static void TearDownTestSuite() { server_.reset(); }

  static URLRequest request(const std::string& path) {
    return URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(server_->port()) + path));
  }

  static inline std::unique_ptr<pexamo::test::PythonServer> server_;
};

int codeOf(const std::optional<Error>& error) {
  return error && error->code() ? static_cast<int>(*error->code()) : 0;
}

TEST_F(HostileReplyTest, HighlyCompressedBodiesArriveWholeWhileTheResponseQuestionIsOpen) {
  struct Case {
    std::string coding;
    std::size_t megabytes;
    int holdMs;
  };
  // 71 KB of gzip (about 50 of brotli) stand for 70 MB.
  for (const auto& c :
       {Case{"gzip", 70, 200}, Case{"br", 70, 200}, Case{"deflate", 8, 200}, Case{"gzip", 8, 0}}) {
    SCOPED_TRACE(c.coding + ", " + std::to_string(c.megabytes) + " MiB, answered after " +
                 std::to_string(c.holdMs) + " ms");
    auto delegate = std::make_shared<CountingDelegate>();
    delegate->holdResponse = std::chrono::milliseconds(c.holdMs);
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    session->dataTask(request("/zeros?mb=" + std::to_string(c.megabytes) + "&coding=" + c.coding))
        ->resume();
    const auto outcome = delegate->wait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->error) << outcome->error->description();
    EXPECT_EQ(outcome->received, c.megabytes * kMiB);
    EXPECT_FALSE(outcome->nonZero);
    session->invalidateAndCancel();
  }
}

TEST_F(HostileReplyTest, CompletionHandlerGetsTheDecodedBody) {
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), nullptr);
  const auto outcome = std::make_shared<HandlerOutcome>();
  session->dataTask(request("/zeros?mb=8&coding=br"), HandlerOutcome::into(outcome))->resume();
  ASSERT_TRUE(outcome->wait(std::chrono::seconds(60)));
  std::lock_guard lock(outcome->mutex);
  ASSERT_FALSE(outcome->error) << outcome->error->description();
  ASSERT_TRUE(outcome->body);
  const Bytes& body = *outcome->body;
  EXPECT_EQ(body.size(), 8 * kMiB);
  EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](std::uint8_t b) { return b == 0; }));
  session->invalidateAndCancel();
}

TEST_F(HostileReplyTest, RepliesThatCannotBeReadNameTheirCause) {
  struct Case {
    std::string path;
    URLErrorCode code;
    // Words of libcurl's own text that must reach the error (empty: any text).
    std::string curlWords;
  };
  for (const auto& c : {
           Case{"/long-header?kb=1024", URLErrorCode::dataLengthExceedsMaximum, ""},
           Case{"/long-location?kb=200", URLErrorCode::dataLengthExceedsMaximum, ""},
           // A whole head over libcurl's limit, made of interim responses.
           Case{"/many-interim?n=20000", URLErrorCode::dataLengthExceedsMaximum,
                "Too large response headers"},
           Case{"/http09", URLErrorCode::cannotParseResponse, ""},
           Case{"/garbage-status", URLErrorCode::cannotParseResponse, ""},
           // An HTTP/1.1 status line with no number where the code goes.
           Case{"/bad-status-code", URLErrorCode::cannotParseResponse,
                "Unsupported HTTP version in response"},
           Case{"/binary", URLErrorCode::cannotParseResponse, ""},
       }) {
    SCOPED_TRACE(c.path);
    auto delegate = std::make_shared<CountingDelegate>();
    auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
    session->dataTask(request(c.path))->resume();
    const auto outcome = delegate->wait();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(codeOf(outcome->error), static_cast<int>(c.code)) << outcome->error->description();
    // libcurl's own words stay with the error.
    const Value info = outcome->error->userInfo();
    ASSERT_TRUE(info.find("NSLocalizedFailureReason"));
    const std::string reason = info.find("NSLocalizedFailureReason")->stringOr("");
    EXPECT_FALSE(reason.empty());
    EXPECT_NE(reason.find(c.curlWords), std::string::npos) << reason;
    session->invalidateAndCancel();
  }
}

TEST_F(HostileReplyTest, DamagedCompressedBodyFailsAsUndecodable) {
  // A Content-Encoding that the bytes do not match: the pattern body is no
  // gzip stream.
  auto delegate = std::make_shared<CountingDelegate>();
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
  session->dataTask(request("/zeros?mb=1&coding=identity-as-gzip"))->resume();
  const auto outcome = delegate->wait();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(codeOf(outcome->error), static_cast<int>(URLErrorCode::cannotDecodeContentData));
  session->invalidateAndCancel();
}

TEST_F(HostileReplyTest, SlowDelegateKeepsTheReceiveWindowBounded) {
  // The delegate holds every chunk it gets and lets go of them only later,
  // from another thread: the transfer must stop reading meanwhile.
  class HoldingDelegate final : public URLSessionDelegate {
   public:
    std::shared_ptr<ReceiveWindow> window;
    void didReceiveData(URLSession&, URLSessionDataTask& task, const Bytes& data) override {
      task.receiveWindow()->hold(static_cast<std::int64_t>(data.size()));
      std::lock_guard lock(mutex);
      pending += data.size();
      received += data.size();
      changed.notify_all();
    }
    void didCompleteWithError(URLSession&, URLSessionTask&, std::optional<Error> e) override {
      std::lock_guard lock(mutex);
      error = std::move(e);
      done = true;
      changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t pending = 0;
    std::size_t received = 0;
    std::optional<Error> error;
    bool done = false;
  };
  auto delegate = std::make_shared<HoldingDelegate>();
  auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
  auto task = session->dataTask(request("/body?mb=64&length=1"));
  task->receiveWindow()->setLimit(2 * kMiB);
  task->resume();
  // The consumer: releases what was held, a little at a time.
  for (;;) {
    std::size_t take = 0;
    {
      std::unique_lock lock(delegate->mutex);
      ASSERT_TRUE(delegate->changed.wait_for(
          lock, std::chrono::seconds(60), [&] { return delegate->pending > 0 || delegate->done; }));
      if (delegate->pending == 0 && delegate->done) break;
      take = std::min<std::size_t>(delegate->pending, 128 * 1024);
      delegate->pending -= take;
    }
    task->receiveWindow()->release(static_cast<std::int64_t>(take));
  }
  EXPECT_FALSE(delegate->error);
  EXPECT_EQ(delegate->received, 64 * kMiB);
  // The limit, plus what reaches the delegate in one hand-off before the
  // transfer sees the window full: at most the early buffer kept while the
  // response was being answered and one read of the wire.
  EXPECT_LE(task->receiveWindow()->highWater(),
            static_cast<std::int64_t>(2 * kMiB + 1 * kMiB + 512 * 1024));
  EXPECT_GE(task->receiveWindow()->highWater(), static_cast<std::int64_t>(2 * kMiB));
  session->invalidateAndCancel();
}

TEST_F(HostileReplyTest, AKeptBodyOverTheLimitFailsAsTooLong) {
  // With a 1 MiB limit: every body the session keeps whole for the task
  // (a completion handler's, a delegate's that keeps it whole, a redirect's)
  // ends at the limit; a body handed on as it comes is not limited.
  enum class Receiver { completionHandler, keepingDelegate, streamingDelegate };
  struct Case {
    std::string path;
    Receiver receiver;
    std::optional<URLErrorCode> code;  // none: the body arrives whole
    std::size_t megabytes = 0;
  };
  const auto tooLong = URLErrorCode::dataLengthExceedsMaximum;
  for (const auto& c : {
           Case{"/body?mb=4&length=1", Receiver::completionHandler, tooLong},
           Case{"/body?mb=4&length=0", Receiver::completionHandler, tooLong},
           Case{"/zeros?mb=4&coding=gzip", Receiver::completionHandler, tooLong},
           Case{"/body?mb=1&length=1", Receiver::completionHandler, std::nullopt, 1},
           Case{"/body?mb=4&length=1", Receiver::keepingDelegate, tooLong},
           Case{"/body?mb=4&length=0", Receiver::keepingDelegate, tooLong},
           Case{"/redirect-body?mb=4", Receiver::streamingDelegate, tooLong},
           Case{"/body?mb=4&length=1", Receiver::streamingDelegate, std::nullopt, 4},
       }) {
    SCOPED_TRACE(c.path + ", receiver " + std::to_string(static_cast<int>(c.receiver)));
    auto configuration = URLSessionConfiguration::ephemeral();
    configuration.maximumBufferedBodyLength = static_cast<std::int64_t>(kMiB);
    std::optional<Error> error;
    std::size_t received = 0;
    if (c.receiver == Receiver::completionHandler) {
      auto session = URLSession::make(configuration, nullptr);
      const auto outcome = std::make_shared<HandlerOutcome>();
      session->dataTask(request(c.path), HandlerOutcome::into(outcome))->resume();
      ASSERT_TRUE(outcome->wait(std::chrono::seconds(60)));
      {
        std::lock_guard lock(outcome->mutex);
        received = outcome->body ? outcome->body->size() : 0;
        error = outcome->error;
      }
      session->invalidateAndCancel();
    } else {
      auto delegate = std::make_shared<CountingDelegate>();
      auto session = URLSession::make(configuration, delegate);
      auto task = session->dataTask(request(c.path));
      task->setKeepsWholeBody(c.receiver == Receiver::keepingDelegate);
      task->resume();
      const auto outcome = delegate->wait();
      ASSERT_TRUE(outcome);
      error = outcome->error;
      received = outcome->received;
      session->invalidateAndCancel();
    }
    if (c.code) {
      ASSERT_TRUE(error);
      EXPECT_EQ(codeOf(error), static_cast<int>(*c.code)) << error->description();
      const Value info = error->userInfo();
      ASSERT_TRUE(info.find("NSLocalizedFailureReason"));
      EXPECT_NE(info.find("NSLocalizedFailureReason")->stringOr("").find("limit"),
                std::string::npos);
      // What was handed on before the failure stays within the limit.
      EXPECT_LE(received, kMiB);
    } else {
      EXPECT_FALSE(error) << error->description();
      EXPECT_EQ(received, c.megabytes * kMiB);
    }
  }
}

}  // namespace
}  // namespace platform
