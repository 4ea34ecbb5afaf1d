// Serializers and validation on real replies: empty bodies for 204, HEAD and
// an empty 200, content types against the Accept header, the HTTP-response
// handler, and the download progress of a data request.
#include <gtest/gtest.h>

#include "tests/net/session/session_test_support.h"

namespace pneumatic::test {
namespace {

using platform::dispatch::Queue;
using SKind = PNError::ResponseSerializationFailureReason::Kind;
using VKind = PNError::ResponseValidationFailureReason::Kind;

// Puts replies of a running server through validation and serialization and checks what the
// handlers are given. Each test starts its requests with handlers that store the response in an
// optional local, polls with waitFor until those locals are filled, and then looks at value or
// error. Validators judge the reply before a serializer turns it into a value, and an error they
// find is the error of the response. A filled local says only that its handler ran, so the
// monitor's events are counted after settle.
class ResponsesTest : public SessionTest {};

TEST_F(ResponsesTest, A204GivesEmptyValuesAndOtherDecodablesFail) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> data;
  std::optional<DataResponse<std::string>> text;
  std::optional<DataResponse<nlohmann::json>> json;
  std::optional<DataResponse<Empty>> empty;
  std::optional<DataResponse<Credentials>> decoded;
  // All five handlers hang on one request, so they judge the same empty reply, and the serializer
  // that fails leaves the other four with their values.
  session->request(url("/status/204"), HTTPMethod::post)
      ->validate()
      ->responseData([&](const auto& r) { data = r; })
      ->responseString([&](const auto& r) { text = r; })
      ->responseJSON([&](const auto& r) { json = r; })
      ->responseDecodable<Empty>([&](const auto& r) { empty = r; })
      ->responseDecodable<Credentials>([&](const auto& r) { decoded = r; });
  ASSERT_TRUE(waitFor([&] { return data && text && json && empty && decoded; }));
  ASSERT_TRUE(data->value()) << data->debugDescription();
  EXPECT_TRUE(data->value()->empty());
  ASSERT_TRUE(text->value());
  EXPECT_EQ(*text->value(), "");
  ASSERT_TRUE(json->value());
  // Presence and content are checked apart: the assertion before asks whether there is a value at
  // all, this one that the value is JSON null.
  EXPECT_TRUE(json->value()->is_null());
  EXPECT_TRUE(empty->value());
  ASSERT_TRUE(decoded->error());
  ASSERT_TRUE(decoded->error()->responseSerializationReason());
  // The 204 itself permits an empty body; what fails is the type, since Credentials cannot stand
  // for nothing. That has its own kind, apart from the inputDataNilOrZeroLength of an empty 200.
  EXPECT_EQ(decoded->error()->responseSerializationReason()->kind, SKind::invalidEmptyResponse);
  EXPECT_EQ(decoded->error()->responseSerializationReason()->type, "Credentials");
  EXPECT_EQ(decoded->error()->errorDescription(),
            "Empty response could not be serialized to type: Credentials. Use Empty as the "
            "expected type for such responses.");
}

TEST_F(ResponsesTest, AHeadIsAcceptedEmptyAndAnEmpty200IsNot) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> head;
  std::optional<DataResponse<nlohmann::json>> headJSON;
  // HTTP gives a HEAD reply no body whatever its status, so here the method excuses the emptiness,
  // not the status.
  session->request(url("/get"), HTTPMethod::head)
      ->responseData([&](const auto& r) { head = r; })
      ->responseJSON([&](const auto& r) { headJSON = r; });
  std::optional<DataResponse<SharedBytes>> empty200;
  std::optional<DataResponse<SharedBytes>> raw;
  // Two handlers on one request again: the data serializer turns the missing body into an error,
  // while the raw handler has no such rule and still succeeds.
  session->request(url("/status/200"))
      ->response([&](const auto& r) { raw = r; })
      ->responseData([&](const auto& r) { empty200 = r; });
  ASSERT_TRUE(waitFor([&] { return head && headJSON && empty200 && raw; }));
  ASSERT_TRUE(head->value()) << head->debugDescription();
  EXPECT_TRUE(head->value()->empty());
  ASSERT_TRUE(headJSON->value());
  EXPECT_TRUE(headJSON->value()->is_null());
  ASSERT_TRUE(empty200->error());
  EXPECT_EQ(empty200->error()->responseSerializationReason()->kind,
            SKind::inputDataNilOrZeroLength);
  // The raw handler reports no data as none, not as empty bytes.
  ASSERT_TRUE(raw->value());
  EXPECT_FALSE(raw->value()->has_value());
}

TEST_F(ResponsesTest, ContentTypesAreCheckedAgainstTheAcceptHeader) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> html;
  // The status passes, so the failure can come only from the content type: text/html does not
  // match the single accepted type.
  session
      ->request(url("/html"), HTTPMethod::get, std::nullopt, std::make_shared<const URLEncoding>(),
                HTTPHeaders{HTTPHeader::accept("application/json")})
      ->validate()
      ->response([&](const auto& r) { html = r; });
  std::optional<DataResponse<SharedBytes>> text;
  // The header is a list, and its first entry matches through the wildcard: a text reply passes
  // although its exact type is not named.
  session
      ->request(url("/robots.txt"), HTTPMethod::get, std::nullopt,
                std::make_shared<const URLEncoding>(),
                HTTPHeaders{HTTPHeader::accept("text/*, application/json")})
      ->validate()
      ->response([&](const auto& r) { text = r; });
  std::optional<DataResponse<SharedBytes>> noContent;
  // A 204 has no content whose type could be wrong, so it passes even though the header accepts
  // nothing but JSON.
  session
      ->request(url("/status/204"), HTTPMethod::get, std::nullopt,
                std::make_shared<const URLEncoding>(),
                HTTPHeaders{HTTPHeader::accept("application/json")})
      ->validate()
      ->response([&](const auto& r) { noContent = r; });
  std::optional<DataResponse<SharedBytes>> anything;
  // The same page as in the first request, now without an Accept header from the caller, which
  // leaves nothing to reject it.
  session->request(url("/html"))->validate()->response([&](const auto& r) { anything = r; });

  ASSERT_TRUE(waitFor([&] { return html && text && noContent && anything; }));
  ASSERT_TRUE(html->error());
  const auto* reason = html->error()->responseValidationReason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, VKind::unacceptableContentType);
  EXPECT_EQ(reason->acceptableContentTypes, (std::vector<std::string>{"application/json"}));
  EXPECT_EQ(reason->responseContentType, "text/html");
  EXPECT_FALSE(text->error()) << text->debugDescription();
  EXPECT_FALSE(noContent->error()) << noContent->debugDescription();
  EXPECT_FALSE(anything->error()) << anything->debugDescription();
  settle(*session);
  // Four requests call validate() once each, and each call counts as two validations, one of the
  // status and one of the content type: 4 x 2 = 8.
  EXPECT_EQ(monitor_->count("requestDidValidateRequestResponseDataWithResult"), 8);
}

TEST_F(ResponsesTest, AValidatorFailingWithAnotherErrorIsWrappedAndSkippedAfterAFailure) {
  const auto session = makeSession();
  // Atomic, so the final read holds whichever thread runs the validator.
  std::atomic<int> secondRan = 0;
  std::optional<DataResponse<SharedBytes>> reply;
  session->request(url("/get"))
      ->validate([](const auto&, const platform::HTTPURLResponse&, const auto&) {
        // An error that is not a PNError. The request keeps it inside customValidationFailed, so
        // the caller still reads code 7 from the reason.
        return ValidationResult(platform::failure(platform::Error::make("test", 7, "nope")));
      })
      ->validate([&](const auto&, const platform::HTTPURLResponse&, const auto&) {
        // This validator would succeed, but it must not run at all once the one before it has
        // failed.
        ++secondRan;
        return ValidationResult(platform::success());
      })
      ->response([&](const auto& r) { reply = r; });
  ASSERT_TRUE(waitFor([&] { return reply.has_value(); }));
  ASSERT_TRUE(reply->error());
  const auto* reason = reply->error()->responseValidationReason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, VKind::customValidationFailed);
  EXPECT_EQ(reason->error->code(), 7);
  EXPECT_EQ(secondRan.load(), 0);
}

TEST_F(ResponsesTest, TheResponseHandlerCanCancelAndTheObserverSeesEveryAttempt) {
  const auto session = makeSession();
  std::optional<DataResponse<SharedBytes>> cancelled;
  auto request = session->request(url("/bytes/100000"));
  // The handler is asked when the reply's head is in and decides through its completion whether
  // the body may follow. Cancelling there ends the request as if the caller had cancelled it,
  // despite the 200.
  request
      ->setHTTPResponseHandler(Queue::main(),
                               [](const HTTPResponseRef& response,
                                  DataRequest::ResponseDispositionCompletion completion) {
                                 EXPECT_EQ(response->statusCode(), 200);
                                 completion(Request::ResponseDisposition::cancel);
                               })
      ->response([&](const auto& r) { cancelled = r; });
  int observed = 0;
  std::optional<DataResponse<SharedBytes>> allowed;
  std::atomic<std::int64_t> total = 0;
  std::atomic<std::int64_t> completed = 0;
  auto observedRequest = session->request(url("/bytes/5000"));
  // The observer gets no completion, so it can watch the reply but not stop it. One attempt gives
  // one call.
  observedRequest
      ->setHTTPResponseObserver(Queue::main(), [&](const HTTPResponseRef&) { ++observed; })
      ->downloadProgress(Queue::main(),
                         [&](const platform::Progress& p) {
                           // Each call overwrites the last, so after the reply these hold the
                           // final progress, 5000 of 5000.
                           total = p.totalUnitCount();
                           completed = p.completedUnitCount();
                         })
      ->responseData([&](const auto& r) { allowed = r; });
  ASSERT_TRUE(waitFor([&] { return cancelled && allowed; }));
  ASSERT_TRUE(cancelled->error());
  EXPECT_TRUE(cancelled->error()->isExplicitlyCancelledError());
  EXPECT_TRUE(request->isCancelled());
  EXPECT_EQ(observed, 1);
  ASSERT_TRUE(allowed->value());
  EXPECT_EQ(allowed->value()->size(), 5000u);
  EXPECT_EQ(completed.load(), 5000);
  EXPECT_EQ(total.load(), 5000);
  EXPECT_EQ(observedRequest->downloadProgress().completedUnitCount(), 5000);
}

}  // namespace
}  // namespace pneumatic::test
