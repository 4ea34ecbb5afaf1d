// Redirector and ResponseCacher on their own: what each behaviour answers,
// that the answer comes once and before the call returns, and what the
// ready-made handlers share.
#include "net/features/redirector.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "net/features/response_cacher.h"

namespace pneumatic {
namespace {

// The parse result is dereferenced unchecked, so url must be text that parses; the callers pass
// complete http literals.
platform::URLRequest requestTo(const std::string& url) {
  return platform::URLRequest(*platform::URL::parse(url));
}

// Each call makes a new response object, so a test that compares responses by pointer has to keep
// one result and use it on both sides.
std::shared_ptr<const platform::HTTPURLResponse> redirectResponse() {
  return std::make_shared<const platform::HTTPURLResponse>(
      *platform::URL::parse("http://127.0.0.1/redirect"), 302, "HTTP/1.1",
      platform::HTTPHeaderFields{{"Location", "/get"}});
}

// What one willRedirect call answered, and whether it answered in time.
struct RedirectAnswer {
  // A count rather than a flag, so that a second completion shows up as 2 instead of being hidden
  // behind the first.
  int calls = 0;
  // Empty both before any answer and after an answer of "no request"; only calls tells the two
  // apart.
  std::optional<platform::URLRequest> request;
  bool onCallingThread = false;
};

// The completion captures this function's locals by reference, so the helper suits only handlers
// that complete before willRedirect returns. The record is handed back right after that call,
// which is why a count of 1 means the answer came in time.
RedirectAnswer askRedirect(RedirectHandler& handler, const platform::URLRequest& proposed) {
  RedirectAnswer answer;
  const auto caller = std::this_thread::get_id();
  // The task is null here, so a modify closure run through this helper must not dereference it.
  handler.willRedirect(nullptr, proposed, redirectResponse(),
                       [&](std::optional<platform::URLRequest> request) {
                         ++answer.calls;
                         answer.request = std::move(request);
                         answer.onCallingThread = std::this_thread::get_id() == caller;
                       });
  return answer;
}

TEST(Redirector, EachBehaviorAnswersOnceBeforeReturning) {
  const auto proposed = requestTo("http://127.0.0.1/get");
  // Differs from the proposal in both path and header, so a handler that merely passed the
  // proposal through would not match it.
  auto changed = requestTo("http://127.0.0.1/anything");
  changed.setValue("yes", "X-Rewritten");

  struct Case {
    std::string label;
    std::shared_ptr<Redirector> handler;
    std::optional<platform::URLRequest> expected;
  };
  // The first modify closure holds changed by reference, so changed has to outlive this table. A
  // modify built from nullptr is expected to complete with no request, just as doNotFollow does,
  // rather than to fail or stay silent.
  const std::vector<Case> cases = {
      {"follow", Redirector::follow(), proposed},
      {"doNotFollow", Redirector::doNotFollow(), std::nullopt},
      {"modify to another request",
       Redirector::modify([&](const auto&, const platform::URLRequest&, const auto&) {
         return std::optional<platform::URLRequest>(changed);
       }),
       changed},
      {"modify to none", Redirector::modify([](const auto&, const auto&, const auto&) {
         return std::optional<platform::URLRequest>();
       }),
       std::nullopt},
      {"modify without a closure", Redirector::modify(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = askRedirect(*c.handler, proposed);
    // Needed beside the request check: where nullopt is expected, a handler that never answered
    // would leave the same empty request, with calls at 0.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.onCallingThread);
    EXPECT_EQ(answer.request, c.expected);
  }
}

TEST(Redirector, TheModifyClosureSeesTheTaskRequestAndResponse) {
  const auto proposed = requestTo("http://127.0.0.1/get?x=1");
  const auto response = redirectResponse();
  std::optional<platform::URLRequest> seenRequest;
  std::shared_ptr<const platform::HTTPURLResponse> seenResponse;
  // Starts false, so the later check fails if the closure never runs, not only if it receives a
  // task.
  bool taskWasNull = false;
  const auto handler =
      Redirector::modify([&](const std::shared_ptr<platform::URLSessionTask>& task,
                             const platform::URLRequest& request,
                             const std::shared_ptr<const platform::HTTPURLResponse>& r) {
        taskWasNull = task == nullptr;
        seenRequest = request;
        seenResponse = r;
        return std::optional<platform::URLRequest>(request);
      });
  // The answer is dropped, since only the closure's arguments matter here. The closure writes to
  // locals by reference and must have run by the time this call returns, because the checks follow
  // at once.
  handler->willRedirect(nullptr, proposed, response, [](auto) {});
  EXPECT_TRUE(taskWasNull);
  EXPECT_EQ(seenRequest, proposed);
  EXPECT_EQ(seenResponse, response);
}

TEST(Redirector, ReadyMadeHandlersAreSharedAndCopiesShareTheClosure) {
  // Comparing shared pointers compares addresses, so this demands one common instance, not two
  // handlers that behave alike.
  EXPECT_EQ(Redirector::follow(), Redirector::follow());
  EXPECT_EQ(Redirector::doNotFollow(), Redirector::doNotFollow());
  EXPECT_EQ(Redirector::follow()->behavior().kind(), Redirector::Behavior::Kind::follow);
  EXPECT_EQ(Redirector::doNotFollow()->behavior().kind(), Redirector::Behavior::Kind::doNotFollow);
  EXPECT_EQ(Redirector::follow()->behavior().closure(), nullptr);

  const auto modifying = Redirector::modify([](const auto&, const auto& r, const auto&) {
    return std::optional<platform::URLRequest>(r);
  });
  // Copies the Redirector itself, not the shared pointer to it, so the checks below concern what
  // its copy constructor carries over.
  const Redirector copy = *modifying;
  EXPECT_EQ(copy.behavior().kind(), Redirector::Behavior::Kind::modify);
  // Two null closures would also compare equal, so the sharing check below means something only
  // once this one has passed.
  ASSERT_NE(copy.behavior().closure(), nullptr);
  EXPECT_EQ(copy.behavior().closure(), modifying->behavior().closure());
}

// What one willCacheResponse call answered.
struct CacheAnswer {
  int calls = 0;
  std::optional<platform::CachedURLResponse> response;
  bool onCallingThread = false;
};

// As with askRedirect, the completion writes to locals by reference, so the handler must finish
// before willCacheResponse returns; the task is null here too.
CacheAnswer askCache(CachedResponseHandler& handler, const platform::CachedURLResponse& proposed) {
  CacheAnswer answer;
  const auto caller = std::this_thread::get_id();
  handler.willCacheResponse(nullptr, proposed,
                            [&](std::optional<platform::CachedURLResponse> response) {
                              ++answer.calls;
                              answer.response = std::move(response);
                              answer.onCallingThread = std::this_thread::get_id() == caller;
                            });
  return answer;
}

// Two calls give distinct response objects even though URL, status and headers agree. That lets a
// pointer comparison tell "proposed" from "rewritten" apart, besides their differing bytes.
platform::CachedURLResponse cachedResponse(std::string body) {
  return platform::CachedURLResponse{
      std::make_shared<const platform::HTTPURLResponse>(
          *platform::URL::parse("http://127.0.0.1/cache/60"), 200, "HTTP/1.1",
          platform::HTTPHeaderFields{{"Cache-Control", "public, max-age=60"}}),
      platform::Bytes(body.begin(), body.end())};
}

TEST(ResponseCacher, EachBehaviorAnswersOnceBeforeReturning) {
  const auto proposed = cachedResponse("proposed");
  const auto rewritten = cachedResponse("rewritten");

  // expected points at the test's own proposed and rewritten, which are declared before the table
  // and so outlive it. A pointer is enough because the checks compare its members one by one.
  struct Case {
    std::string label;
    std::shared_ptr<ResponseCacher> handler;
    // The response whose object and bytes must come back; none for nothing.
    const platform::CachedURLResponse* expected;
  };
  const std::vector<Case> cases = {
      {"cache", ResponseCacher::cache(), &proposed},
      {"doNotCache", ResponseCacher::doNotCache(), nullptr},
      {"modify to another response",
       ResponseCacher::modify([&](const auto&, const platform::CachedURLResponse&) {
         return std::optional<platform::CachedURLResponse>(rewritten);
       }),
       &rewritten},
      {"modify to none", ResponseCacher::modify([](const auto&, const auto&) {
         return std::optional<platform::CachedURLResponse>();
       }),
       nullptr},
      {"modify without a closure", ResponseCacher::modify(nullptr), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = askCache(*c.handler, proposed);
    // For the cases that expect nothing, this is what separates a deliberate empty answer from no
    // answer at all.
    EXPECT_EQ(answer.calls, 1);
    EXPECT_TRUE(answer.onCallingThread);
    // An ASSERT, because the checks below dereference the optional. A mismatch ends the whole
    // test, so later cases in the table do not run.
    ASSERT_EQ(answer.response.has_value(), c.expected != nullptr);
    if (c.expected) {
      // The very response object, not an equal copy of it.
      EXPECT_EQ(answer.response->response, c.expected->response);
      EXPECT_EQ(answer.response->data, c.expected->data);
    }
  }
}

TEST(ResponseCacher, TheModifyClosureSeesTheProposalAndTheSharedConstantsStay) {
  const auto proposed = cachedResponse("seen");
  std::shared_ptr<const platform::URLResponse> seen;
  const auto handler =
      ResponseCacher::modify([&](const auto&, const platform::CachedURLResponse& response) {
        seen = response.response;
        // Returning nothing shows that the closure is given the proposal whatever it then decides.
        return std::optional<platform::CachedURLResponse>();
      });
  askCache(*handler, proposed);
  // Pointer equality: the closure was given the proposal's own response object, not a rebuilt one.
  EXPECT_EQ(seen, proposed.response);

  EXPECT_EQ(ResponseCacher::cache(), ResponseCacher::cache());
  EXPECT_EQ(ResponseCacher::doNotCache(), ResponseCacher::doNotCache());
  EXPECT_EQ(ResponseCacher::cache()->behavior().kind(), ResponseCacher::Behavior::Kind::cache);
  EXPECT_EQ(ResponseCacher::doNotCache()->behavior().kind(),
            ResponseCacher::Behavior::Kind::doNotCache);
  const ResponseCacher copy = *handler;
  // No null check is needed first: the handler's closure has already run above and filled seen, so
  // equality here cannot come from two empty closures.
  EXPECT_EQ(copy.behavior().closure(), handler->behavior().closure());
}

}  // namespace
}  // namespace pneumatic
