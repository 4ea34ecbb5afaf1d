// The URL-request handler sees each announced URL request once, also when it
// is added while a request is between its creation and its announcement.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/core/request.h"
#include "platform/dispatch/dispatch.h"

namespace pneumatic {
namespace {

using platform::dispatch::Queue;

class PlainRequest final : public Request {
 public:
  using Request::Request;
};

std::shared_ptr<PlainRequest> makeRequest(const platform::dispatch::QueuePtr& queue) {
  return std::make_shared<PlainRequest>(UUID::random(), queue, queue, nullptr, nullptr,
                                        std::weak_ptr<RequestDelegate>());
}

platform::URLRequest urlRequest(const std::string& path) {
  return platform::URLRequest(*platform::URL::parse("http://127.0.0.1/" + path));
}

TEST(RequestURLHandlerTest, EachAnnouncedRequestReachesTheHandlerOnce) {
  struct Case {
    const char* name;
    bool addBeforeCreation;
    bool addBetweenCreationAndAnnouncement;
    bool addAfterAnnouncement;
  };
  const Case cases[] = {
      {"before creation", true, false, false},
      {"between creation and announcement", false, true, false},
      {"after announcement", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto queue = Queue::makeSerial("test.request.url-handler");
    const auto handlerQueue = Queue::makeSerial("test.request.url-handler.delivery");
    const auto request = makeRequest(queue);
    std::vector<std::string> seen;
    const auto add = [&] {
      request->onURLRequestCreation(handlerQueue, [&](const platform::URLRequest& r) {
        seen.push_back(r.url->absoluteString());
      });
    };
    queue->sync([&] {
      if (c.addBeforeCreation) add();
      request->didCreateInitialURLRequest(urlRequest("first"));
      if (c.addBetweenCreationAndAnnouncement) add();
      request->didCreateURLRequest(urlRequest("first"));
      if (c.addAfterAnnouncement) add();
    });
    queue->sync([] {});
    handlerQueue->sync([] {});
    EXPECT_EQ(seen, std::vector<std::string>{"http://127.0.0.1/first"});
  }
}

}  // namespace
}  // namespace pneumatic
