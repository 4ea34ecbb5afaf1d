// Every entry point and every event that hands a response's body out hands it
// as SharedBytes holding the server's bytes; the data request's entry points
// hand out the request's own buffer, not a copy of it. Each completion and
// override spells its type out, so that an entry point handing the body out
// in another type stops this file from compiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "net/async/data_response_publisher.h"
#include "net/async/data_task.h"
#include "net/async/download_response_publisher.h"
#include "net/async/download_task.h"
#include "net/async/publisher.h"
#include "net/requests/download_request.h"
#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;

// More than a data request keeps in one growing buffer without a length.
constexpr std::size_t kBodySize = (3 << 20) + 7;

// Each test fetches the same random file from a shared nginx server and compares what one delivery
// route produces with the bytes the server holds. The suite's setup stores the server handle and
// the expected body once, and the tests only read them. Data request tests end in
// expectRequestsOwnBody, which checks the content and then that the buffer is the very one the
// request holds. The download test has no such buffer to compare with and checks content alone,
// through expectServerBytes.
class BodyTypeTest : public SessionTest {
 protected:
  // This static hides the base's function of the same name, and gtest calls only the one it finds
  // on the fixture, so the base's setup has to be called by hand.
  static void SetUpTestSuite() {
    SessionTest::SetUpTestSuite();
    nginx_ = pexamo::test::NginxServer::shared();
    // The size is 3 * 1048576 + 7 = 3145735 bytes, so a body cut down to whole megabytes would
    // fail the size check.
    const std::string text = nginx_->addRandomFile("body-type.bin", kBodySize, 23);
    body_ = Bytes(text.begin(), text.end());
  }
  static std::string bodyURL() { return nginx_->httpUrl("/body-type.bin"); }

  // A failed ASSERT here leaves only this helper; the calling test goes on with its next
  // statement.
  static void expectServerBytes(const SharedBytes& bytes) {
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes.size(), body_.size());
    EXPECT_TRUE(bytes.bytes() == body_);
  }
  // The value and the response's data are the request's own buffer.
  static void expectRequestsOwnBody(const DataRequest& request,
                                    const DataResponse<SharedBytes>& response) {
    ASSERT_TRUE(response.value()) << response.debugDescription();
    expectServerBytes(*response.value());
    // The local pointer holds the buffer through the comparisons. It must be non-null first,
    // because two null pointers compare equal and would pass the checks below without any buffer.
    const auto held = request.data().shared();
    ASSERT_TRUE(held);
    // These compare addresses, not contents: a copy with equal bytes passes expectServerBytes and
    // fails here.
    EXPECT_EQ(response.value()->shared(), held);
    EXPECT_EQ(response.data.shared(), held);
  }

  // gtest builds a new fixture object for each test, so state that is to last for the whole suite
  // has to be static.
  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  static inline Bytes body_;
};

TEST_F(BodyTypeTest, TheRawHandler) {
  const auto session = makeSession();
  const auto request = session->request(bodyURL());
  std::optional<DataResponse<SharedBytes>> reply;
  request->response(Queue::main(), [&](const DataResponse<SharedBytes>& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }, std::chrono::seconds(30)));
  expectRequestsOwnBody(*request, *reply);
}

TEST_F(BodyTypeTest, ResponseData) {
  const auto session = makeSession();
  const auto request = session->request(bodyURL());
  std::optional<DataResponse<SharedBytes>> reply;
  request->responseData(Queue::main(), [&](const DataResponse<SharedBytes>& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }, std::chrono::seconds(30)));
  expectRequestsOwnBody(*request, *reply);
}

TEST_F(BodyTypeTest, ResponseSerializedWithTheDataSerializer) {
  const auto session = makeSession();
  const auto request = session->request(bodyURL());
  std::optional<DataResponse<SharedBytes>> reply;
  // A serializer object now stands between the body and the handler; the address check shows that
  // it passes the buffer through.
  request->responseSerialized(Queue::main(), std::make_shared<const DataResponseSerializer>(),
                              [&](const DataResponse<SharedBytes>& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }, std::chrono::seconds(30)));
  expectRequestsOwnBody(*request, *reply);
}

TEST_F(BodyTypeTest, PublishDataAndPublishUnserialized) {
  const auto session = makeSession();
  const auto serialized = session->request(bodyURL());
  // Each publisher gets a request of its own, so each reply is compared with the buffer of the
  // request it came from.
  const auto raw = session->request(bodyURL());
  const DataResponsePublisher<SharedBytes> data = publishData(serialized, Queue::main());
  const DataResponsePublisher<SharedBytes> unserialized = publishUnserialized(raw, Queue::main());
  std::optional<DataResponse<SharedBytes>> fromData, fromUnserialized;
  // Both subscriptions are kept in named locals, so they outlive the wait and the checks.
  auto first = reactive::sink(data, [&](const DataResponse<SharedBytes>& r) { fromData = r; });
  auto second = reactive::sink(unserialized,
                               [&](const DataResponse<SharedBytes>& r) { fromUnserialized = r; });
  ASSERT_TRUE(waitFor([&] { return fromData && fromUnserialized; }, std::chrono::seconds(30)));
  expectRequestsOwnBody(*serialized, *fromData);
  expectRequestsOwnBody(*raw, *fromUnserialized);
}

TEST_F(BodyTypeTest, SerializingData) {
  const auto session = makeSession();
  const auto request = session->request(bodyURL());
  const DataTask<SharedBytes> task = serializingData(request);
  const auto response = task.response();
  // The bounded wait comes before get(), so a reply that never arrives fails here and get() is not
  // reached.
  ASSERT_TRUE(response.waitFor(std::chrono::seconds(30)));
  const DataResponse<SharedBytes> reply = response.get();
  expectRequestsOwnBody(*request, reply);
}

TEST_F(BodyTypeTest, TheDownloadEntryPoints) {
  const auto session = makeSession();
  // The three downloads are all started before the first wait, so one route's transfer need not
  // end before the next begins.
  std::optional<DownloadResponse<SharedBytes>> handled, published;
  session->download(bodyURL())->responseData(
      Queue::main(), [&](const DownloadResponse<SharedBytes>& r) { handled = r; });
  const DownloadResponsePublisher<SharedBytes> publisher =
      publishData(session->download(bodyURL()), Queue::main());
  auto cancellable =
      reactive::sink(publisher, [&](const DownloadResponse<SharedBytes>& r) { published = r; });
  const DownloadTask<SharedBytes> task = serializingData(session->download(bodyURL()));
  const auto fromTask = task.response();
  ASSERT_TRUE(waitFor([&] { return handled && published; }, std::chrono::seconds(30)));
  ASSERT_TRUE(fromTask.waitFor(std::chrono::seconds(30)));
  const DownloadResponse<SharedBytes> awaited = fromTask.get();
  // The pointers refer to the two optionals and the local above, which all outlive the loop; no
  // response is copied.
  const std::vector<const DownloadResponse<SharedBytes>*> replies = {&*handled, &*published,
                                                                     &awaited};
  for (const auto* reply : replies) {
    ASSERT_TRUE(reply->value()) << reply->debugDescription();
    expectServerBytes(*reply->value());
  }
}

// Overrides both events that carry a data request's body.
class BodyMonitor final : public EventMonitor {
 public:
  void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>&,
                                                       const std::optional<platform::URLRequest>&,
                                                       const HTTPResponseRef&,
                                                       const SharedBytes& data,
                                                       const ValidationResult&) override {
    // Writers and getters take the same mutex, so the test can poll while an event is being
    // delivered. A repeated event overwrites the value before it.
    std::lock_guard lock(mutex_);
    validated_ = data;
  }
  void requestDidParseResponse(const std::shared_ptr<DataRequest>&,
                               const DataResponse<SharedBytes>& response) override {
    std::lock_guard lock(mutex_);
    parsed_ = response;
  }

  // Returns a copy made under the lock, which the caller can read after the lock is released. The
  // test's address checks need that copy to point at the same buffer.
  std::optional<SharedBytes> validated() const {
    std::lock_guard lock(mutex_);
    return validated_;
  }
  std::optional<DataResponse<SharedBytes>> parsed() const {
    std::lock_guard lock(mutex_);
    return parsed_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<SharedBytes> validated_;
  std::optional<DataResponse<SharedBytes>> parsed_;
};

TEST_F(BodyTypeTest, TheValidationAndRawResponseEvents) {
  const auto monitor = std::make_shared<BodyMonitor>();
  SessionOptions options;
  options.eventMonitors.push_back(monitor);
  const auto session = makeSession(std::move(options));
  const auto request = session->request(bodyURL());
  bool done = false;
  // validate() is in the chain so that there is a validation for the first event to report.
  request->validate()->response(Queue::main(),
                                [&](const DataResponse<SharedBytes>&) { done = true; });
  // The handler and the two events are waited for separately, since one having run does not show
  // that the others have.
  ASSERT_TRUE(waitFor([&] { return done && monitor->validated() && monitor->parsed(); },
                      std::chrono::seconds(30)));
  const auto validated = *monitor->validated();
  expectServerBytes(validated);
  // This event carries bare bytes, so content and address are checked here one by one; the parsed
  // event carries a whole response and can use the helper.
  EXPECT_EQ(validated.shared(), request->data().shared());
  expectRequestsOwnBody(*request, *monitor->parsed());
}

}  // namespace
}  // namespace pneumatic::test
