// Network tracking against a real HTTP server: URL-session tasks to httpbin
// get trace headers for matching targets, "http.client" spans with a status
// from the outcome, "http" breadcrumbs and failed-request events, and the
// SDK's own endpoint is left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/network/network_tracker.h"
#include "telemetry/rurere/network/network_tracking_integration.h"
#include "telemetry/rurere/network/url_sanitized.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "tests/support/httpbin_server.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/hub_test_support.h"

namespace rurere {
namespace {

using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionTaskState;

constexpr auto kWait = std::chrono::seconds(20);

struct Fetched {
  std::optional<std::string> body;
  int status = -1;
  bool failed = false;
};

// Options for each test; the tracker's switches follow them through the
// integration.
struct TrackingSetup {
  bool tracing = true;
  bool breadcrumbs = true;
  bool failedRequests = true;
  std::vector<RurereUrlTarget> propagationTargets = {};  // empty: the default ".*"
};

class NetworkTrackingTest : public ::testing::Test {
 protected:
  void start(const TrackingSetup& setup = {}) {
    httpbin_ = pexamo::test::HttpbinServer::shared();
    // The DSN names the loopback host, so the SDK's own endpoint ("/4242")
    // lies on the same server as the tracked requests.
    rig_ = std::make_unique<testing::ClientRig>(
        dir_.path(), 0.5, "http://key@127.0.0.1:" + std::to_string(httpbin_->port()) + "/4242");
    if (setup.tracing) rig_->options->setTracesSampleRate(1.0);
    rig_->options->enableNetworkBreadcrumbs = setup.breadcrumbs;
    rig_->options->enableCaptureFailedRequests = setup.failedRequests;
    if (!setup.propagationTargets.empty()) {
      rig_->options->setTracePropagationTargets(setup.propagationTargets);
    }
    rig_->makeClient(0.5);
    hub_ = std::make_shared<RurereHub>(rig_->client, std::make_shared<RurereScope>());
    RurereSDK::setCurrentHub(hub_);
    installed_ = integration_.installWithOptions(*rig_->options);
    session_ = URLSession::make(platform::URLSessionConfiguration::ephemeral());
  }

  void TearDown() override {
    integration_.uninstall();
    if (session_) session_->invalidateAndCancel();
    session_.reset();
    RurereSDK::setCurrentHub(nullptr);
  }

  std::shared_ptr<RurereTracer> bindTransaction() {
    return hub_->startTransactionWithName("screen", "ui.load", true);
  }

  std::string url(const std::string& path) const { return httpbin_->url(path); }

  Fetched fetch(URLRequest request) {
    auto done = std::make_shared<std::promise<Fetched>>();
    auto task = session_->dataTask(
        std::move(request), [done](std::optional<platform::Bytes> data,
                                   std::shared_ptr<const platform::URLResponse> response,
                                   std::optional<platform::Error> error) {
          Fetched result;
          if (data) result.body = std::string(data->begin(), data->end());
          result.status = RurereNetworkTracker::urlResponseStatusCode(response);
          result.failed = error.has_value();
          done->set_value(std::move(result));
        });
    auto future = done->get_future();
    task->resume();
    EXPECT_EQ(future.wait_for(kWait), std::future_status::ready);
    return future.get();
  }
  Fetched fetch(const std::string& path) {
    return fetch(URLRequest(*platform::URL::parse(url(path))));
  }

  // The headers httpbin received (its /headers and /anything echo them).
  static nlohmann::json sentHeaders(const Fetched& fetched) {
    return nlohmann::json::parse(fetched.body.value_or("{}")).value("headers", nlohmann::json());
  }

  std::vector<std::shared_ptr<RurereBreadcrumb>> httpBreadcrumbs() const {
    std::vector<std::shared_ptr<RurereBreadcrumb>> result;
    for (const auto& crumb : hub_->scope()->breadcrumbs()) {
      if (crumb->category == "http") result.push_back(crumb);
    }
    return result;
  }

  static std::vector<std::shared_ptr<RurereSpan>> httpSpans(const RurereTracer& tracer) {
    std::vector<std::shared_ptr<RurereSpan>> result;
    for (const auto& child : tracer.children()) {
      if (child->operation() == "http.client") result.push_back(child);
    }
    return result;
  }

  pexamo::test::TempDir dir_{"nettrack"};
  std::shared_ptr<pexamo::test::HttpbinServer> httpbin_;
  std::unique_ptr<testing::ClientRig> rig_;
  std::shared_ptr<RurereHub> hub_;
  RurereNetworkTrackingIntegration integration_;
  bool installed_ = false;
  std::shared_ptr<URLSession> session_;
};

TEST_F(NetworkTrackingTest, TraceHeadersGoOnlyToMatchingTargets) {
  struct Case {
    std::vector<RurereUrlTarget> targets;
    bool expectHeaders;
  };
  const std::vector<Case> cases = {
      {{}, true},  // the default matches everything
      {{std::string("127.0.0.1")}, true},
      {{RurereRegularExpression("^http://127\\.0\\.0\\.1:[0-9]+/headers$")}, true},
      {{std::string("api.elsewhere.invalid")}, false},
      {{RurereRegularExpression("^https://")}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targets.empty() ? std::string("default") : std::string("case"));
    start({.propagationTargets = c.targets});
    ASSERT_TRUE(installed_);
    const auto tracer = bindTransaction();
    const auto headers = sentHeaders(fetch("/headers"));
    if (c.expectHeaders) {
      const auto spans = httpSpans(*tracer);
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(headers.value("Rurere-Trace", ""), spans[0]->toTraceHeader().value());
      EXPECT_NE(headers.value("Baggage", "")
                    .find("rurere-trace_id=" + tracer->traceId().rurereIdString()),
                std::string::npos)
          << headers.dump();
    } else {
      EXPECT_FALSE(headers.contains("Rurere-Trace")) << headers.dump();
      EXPECT_FALSE(headers.contains("Baggage")) << headers.dump();
    }
    TearDown();
  }
}

TEST_F(NetworkTrackingTest, ExistingTraceHeaderAndSdkBaggageAreKeptForeignBaggageMerged) {
  start();
  bindTransaction();
  URLRequest own(*platform::URL::parse(url("/headers")));
  own.setValue("0123-4567-1", "rurere-trace");
  own.setValue("rurere-trace_id=abc,vendor=1", "baggage");
  const auto ownHeaders = sentHeaders(fetch(own));
  EXPECT_EQ(ownHeaders.value("Rurere-Trace", ""), "0123-4567-1");
  EXPECT_EQ(ownHeaders.value("Baggage", ""), "rurere-trace_id=abc,vendor=1");

  URLRequest foreign(*platform::URL::parse(url("/headers")));
  foreign.setValue("vendor=1", "baggage");
  const auto baggage = sentHeaders(fetch(foreign)).value("Baggage", "");
  EXPECT_NE(baggage.find("vendor=1"), std::string::npos) << baggage;
  EXPECT_NE(baggage.find("rurere-trace_id="), std::string::npos) << baggage;
}

TEST_F(NetworkTrackingTest, WithoutTransactionHeadersComeFromThePropagationContext) {
  start({.tracing = false});
  ASSERT_TRUE(installed_);  // breadcrumbs alone still install the hooks
  EXPECT_FALSE(RurereNetworkTracker::sharedInstance().isNetworkTrackingEnabled());
  const auto propagation = hub_->scope()->propagationContext();
  const auto headers = sentHeaders(fetch("/headers"));
  EXPECT_EQ(headers.value("Rurere-Trace", ""), propagation.traceHeader().value());
  EXPECT_TRUE(headers.value("Rurere-Trace", "").ends_with("-0"));
  EXPECT_NE(
      headers.value("Baggage", "").find("rurere-trace_id=" + propagation.traceId.rurereIdString()),
      std::string::npos);
}

TEST_F(NetworkTrackingTest, SpanStatusAndDataFollowTheResponse) {
  struct Case {
    std::string path;
    RurereSpanStatus status;
  };
  const std::vector<Case> cases = {
      {"/status/200", RurereSpanStatus::ok},
      {"/status/404", RurereSpanStatus::notFound},
      {"/status/401", RurereSpanStatus::unauthenticated},
      {"/status/503", RurereSpanStatus::unavailable},
      {"/status/418", RurereSpanStatus::undefined},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto tracer = bindTransaction();
    const auto fetched = fetch(c.path + "?page=2#top");
    const auto spans = httpSpans(*tracer);
    ASSERT_EQ(spans.size(), 1u);
    const auto& span = spans[0];
    EXPECT_TRUE(span->isFinished());
    EXPECT_EQ(span->status(), c.status);
    EXPECT_EQ(span->origin(), "auto.http.ns_url_session");
    EXPECT_EQ(span->spanDescription(), "GET " + url(c.path));
    const auto data = span->data();
    ASSERT_NE(data.find("http.response.status_code"), nullptr);
    EXPECT_EQ(*data.find("http.response.status_code")->string(), std::to_string(fetched.status));
    EXPECT_EQ(*data.find("url")->string(), url(c.path));
    EXPECT_EQ(*data.find("http.query")->string(), "page=2");
    EXPECT_EQ(*data.find("http.fragment")->string(), "top");
    EXPECT_EQ(*data.find("type")->string(), "fetch");
    tracer->finish();
  }
}

TEST_F(NetworkTrackingTest, CancelAndSuspendFinishTheSpanAndResumeStartsAnother) {
  start();
  const auto tracer = bindTransaction();
  // httpbin holds /delay answers back, so the tasks are still running when
  // they are suspended or cancelled.
  auto cancelled = session_->dataTask(*platform::URL::parse(url("/delay/10")));
  cancelled->resume();
  cancelled->cancel();

  auto paused = session_->dataTask(*platform::URL::parse(url("/delay/10")));
  paused->resume();
  const auto first = RurereNetworkTracker::sharedInstance().spanForTask(*paused);
  ASSERT_NE(first, nullptr);
  paused->suspend();
  EXPECT_EQ(RurereNetworkTracker::sharedInstance().spanForTask(*paused), nullptr);
  paused->resume();
  const auto second = RurereNetworkTracker::sharedInstance().spanForTask(*paused);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  paused->cancel();

  const auto spans = httpSpans(*tracer);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]->status(), RurereSpanStatus::cancelled);
  EXPECT_EQ(first->status(), RurereSpanStatus::aborted);
  EXPECT_EQ(second->status(), RurereSpanStatus::cancelled);
}

TEST_F(NetworkTrackingTest, BreadcrumbHasMethodFilteredUrlAndStatus) {
  start();
  const std::string path = "/anything/x?token=abc&b=2#frag";
  const std::string withCredentials =
      "http://user:secret@127.0.0.1:" + std::to_string(httpbin_->port()) + path;
  URLRequest request(*platform::URL::parse(withCredentials));
  request.httpMethod = "POST";
  request.httpBody = platform::Bytes{'h', 'i'};
  const auto fetched = fetch(request);
  ASSERT_EQ(fetched.status, 200);

  const auto crumbs = httpBreadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  const auto& crumb = *crumbs[0];
  EXPECT_EQ(crumb.type, "http");
  EXPECT_EQ(crumb.level, RurereEventLevel::info);
  const auto& data = *crumb.data;
  EXPECT_EQ(*data.find("url")->string(), "http://[Filtered]:[Filtered]@127.0.0.1:" +
                                             std::to_string(httpbin_->port()) + "/anything/x");
  EXPECT_EQ(*data.find("method")->string(), "POST");
  EXPECT_EQ(data.find("status_code")->intValue().value_or(-1), 200);
  EXPECT_EQ(*data.find("reason")->string(), platform::HTTPURLResponse::localizedString(200));
  EXPECT_EQ(data.find("request_body_size")->intValue().value_or(-1), 2);
  EXPECT_GT(data.find("response_body_size")->intValue().value_or(-1), 0);
  EXPECT_EQ(*data.find("http.query")->string(), "token=abc&b=2");
  EXPECT_EQ(*data.find("http.fragment")->string(), "frag");
}

TEST_F(NetworkTrackingTest, FailedTaskRecordsAnErrorBreadcrumbWithoutStatus) {
  start();
  // Nothing listens on port 9 of loopback: the task fails without a response.
  const auto fetched = fetch(URLRequest(*platform::URL::parse("http://127.0.0.1:9/nothing")));
  ASSERT_TRUE(fetched.failed);
  const auto crumbs = httpBreadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]->level, RurereEventLevel::error);
  EXPECT_FALSE(crumbs[0]->data->contains("status_code"));
  EXPECT_FALSE(crumbs[0]->data->contains("reason"));
}

TEST_F(NetworkTrackingTest, StatusInTheFailedRangeCapturesOneSanitizedEvent) {
  start();
  URLRequest notFound(*platform::URL::parse(url("/status/404")));
  fetch(notFound);
  EXPECT_TRUE(testing::itemsOfType(*rig_->transport, "event").empty());

  URLRequest unavailable(*platform::URL::parse(url("/status/503?q=1")));
  unavailable.setValue("Bearer very-secret", "Authorization");
  unavailable.setValue("session=abc", "cookie");
  unavailable.setValue("application/json", "Accept");
  fetch(unavailable);
  const auto events = testing::itemsOfType(*rig_->transport, "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["level"], "error");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "HTTPClientError");
  EXPECT_EQ(exception["value"], "HTTP Client Error with status code: 503");
  EXPECT_EQ(exception["mechanism"]["type"], "HTTPClientError");
  EXPECT_EQ(event["contexts"]["response"]["status_code"], 503);
  const auto& request = event["request"];
  EXPECT_EQ(request["url"], url("/status/503"));
  EXPECT_EQ(request["method"], "GET");
  EXPECT_EQ(request["query_string"], "q=1");
  EXPECT_EQ(request["headers"].value("Accept", ""), "application/json");
  EXPECT_FALSE(request["headers"].contains("Authorization")) << request.dump();
  EXPECT_FALSE(request["headers"].contains("cookie")) << request.dump();
  EXPECT_EQ(event.dump().find("very-secret"), std::string::npos);
}

TEST_F(NetworkTrackingTest, TheSdkOwnEndpointIsLeftAlone) {
  start();
  const auto tracer = bindTransaction();
  const auto fetched = fetch("/anything/4242/envelope/");
  const auto headers = sentHeaders(fetched);
  EXPECT_FALSE(headers.contains("Rurere-Trace")) << headers.dump();
  EXPECT_FALSE(headers.contains("Baggage"));
  EXPECT_TRUE(httpSpans(*tracer).empty());
  EXPECT_TRUE(httpBreadcrumbs().empty());

  fetch("/status/500?x=/4242");  // path lacks the DSN path: tracked
  EXPECT_EQ(httpBreadcrumbs().size(), 1u);
  EXPECT_EQ(testing::itemsOfType(*rig_->transport, "event").size(), 1u);
}

TEST_F(NetworkTrackingTest, AfterUninstallTheHooksDoNothing) {
  start();
  integration_.uninstall();
  const auto tracer = bindTransaction();
  const auto headers = sentHeaders(fetch("/headers"));
  EXPECT_FALSE(headers.contains("Rurere-Trace"));
  fetch("/status/500");
  EXPECT_TRUE(httpSpans(*tracer).empty());
  EXPECT_TRUE(httpBreadcrumbs().empty());
  EXPECT_TRUE(testing::itemsOfType(*rig_->transport, "event").empty());
}

TEST(NetworkTrackingIntegrationTest, InstallsOnlyWithSwizzlingAndSomethingToDo) {
  struct Case {
    bool swizzling, breadcrumbs, failedRequests, tracing;
    bool installed;
  };
  const std::vector<Case> cases = {
      {false, true, true, true, false}, {true, false, false, false, false},
      {true, true, false, false, true}, {true, false, true, false, true},
      {true, false, false, true, true},
  };
  for (const auto& c : cases) {
    RurereOptions options([](std::string_view) { return std::optional<std::string>(); });
    options.enableSwizzling = c.swizzling;
    options.enableNetworkBreadcrumbs = c.breadcrumbs;
    options.enableCaptureFailedRequests = c.failedRequests;
    if (c.tracing) options.setTracesSampleRate(1.0);
    RurereNetworkTrackingIntegration integration;
    EXPECT_EQ(integration.installWithOptions(options), c.installed);
    EXPECT_EQ(RurereNetworkTracker::sharedInstance().isNetworkTrackingEnabled(),
              c.swizzling && c.tracing);
    integration.uninstall();
    EXPECT_FALSE(RurereNetworkTracker::sharedInstance().isNetworkBreadcrumbEnabled());
  }
}

TEST(UrlSanitizedTest, FiltersCredentialsAndSplitsQueryAndFragment) {
  struct Case {
    std::string url;
    std::optional<std::string> sanitized, query, fragment;
  };
  const std::vector<Case> cases = {
      {"https://user:pass@example.com/a/b?x=1&y=%20z#f",
       "https://[Filtered]:[Filtered]@example.com/a/b", "x=1&y= z", "f"},
      {"https://user@example.com/p#only", "https://[Filtered]@example.com/p", std::nullopt, "only"},
      {"https://example.com/a%20b", "https://example.com/a b", std::nullopt, std::nullopt},
      {"http://example.com:8080/?", "http://example.com:8080/", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlSanitized sanitized(*platform::URL::parse(c.url));
    EXPECT_EQ(sanitized.sanitizedUrl(), c.sanitized);
    EXPECT_EQ(sanitized.query(), c.query);
    EXPECT_EQ(sanitized.fragment(), c.fragment);
  }
  const UrlSanitized items(*platform::URL::parse("https://e.com/?a=1&b&c=%41"));
  ASSERT_TRUE(items.queryItems());
  ASSERT_EQ(items.queryItems()->size(), 3u);
  EXPECT_EQ((*items.queryItems())[1].second, std::nullopt);
  EXPECT_EQ((*items.queryItems())[2].second, "A");
}

TEST(HTTPHeaderSanitizerTest, DropsCredentialAndAddressHeadersInAnyCase) {
  const auto kept = HTTPHeaderSanitizer::sanitizeHeaders({{"authorization", "a"},
                                                          {"Proxy-Authorization", "b"},
                                                          {"Cookie", "c"},
                                                          {"set-cookie", "d"},
                                                          {"X-Forwarded-For", "e"},
                                                          {"X-Real-IP", "f"},
                                                          {"Remote-Addr", "g"},
                                                          {"Forwarded", "h"},
                                                          {"x-api-key", "i"},
                                                          {"X-CSRF-Token", "j"},
                                                          {"X-CSRFToken", "k"},
                                                          {"X-XSRF-Token", "l"},
                                                          {"Accept", "m"},
                                                          {"X-Request-Id", "n"}});
  EXPECT_EQ(kept, (std::map<std::string, std::string>{{"Accept", "m"}, {"X-Request-Id", "n"}}));
}

TEST(NetworkTrackerTest, SpanStatusForHttpCodes) {
  const std::vector<std::pair<int, RurereSpanStatus>> cases = {
      {200, RurereSpanStatus::ok},
      {299, RurereSpanStatus::ok},
      {300, RurereSpanStatus::undefined},
      {400, RurereSpanStatus::invalidArgument},
      {403, RurereSpanStatus::permissionDenied},
      {409, RurereSpanStatus::aborted},
      {429, RurereSpanStatus::resourceExhausted},
      {500, RurereSpanStatus::internalError},
      {501, RurereSpanStatus::unimplemented},
      {502, RurereSpanStatus::undefined},
      {504, RurereSpanStatus::deadlineExceeded},
      {-1, RurereSpanStatus::undefined},
  };
  for (const auto& [code, status] : cases) {
    EXPECT_EQ(RurereNetworkTracker::spanStatusForHttpResponseStatusCode(code), status) << code;
  }
}

TEST(NetworkTrackerTest, TargetMatchTakesTextsAndExpressions) {
  const auto url = *platform::URL::parse("https://api.example.com/v1/items");
  EXPECT_FALSE(RurereNetworkTracker::isTargetMatch(url, {}));
  EXPECT_TRUE(RurereNetworkTracker::isTargetMatch(url, {std::string("example.com")}));
  EXPECT_FALSE(RurereNetworkTracker::isTargetMatch(url, {std::string("EXAMPLE.com")}));
  EXPECT_TRUE(RurereNetworkTracker::isTargetMatch(url, {RurereRegularExpression("EXAMPLE", true)}));
  EXPECT_FALSE(RurereNetworkTracker::isTargetMatch(url, {platform::Value(3)}));
}

}  // namespace
}  // namespace rurere
