/*
 * Sends customer API requests through a Pneumatic session and turns its callbacks into coroutine
 * results. Both operations build the request with send, add validation and wait on a checked
 * continuation, which the response handler resumes from the main queue. They differ in the reply:
 * requestToken has it decoded into a TokenResponse, while requestWithoutReply looks only for an
 * error. The factory at the end puts this transport under a RequestingCustomerApiClient.
 */
#include "app/pneumatic_customer_api_client.h"

#include <utility>
#include <vector>

#include "net/core/http_headers.h"
#include "net/core/http_method.h"
#include "net/core/parameter_encoder.h"
#include "net/core/parameter_encoding.h"
#include "net/core/session.h"
#include "net/requests/data_request.h"
#include "platform/concurrency/continuation.h"
#include "platform/dispatch/dispatch.h"

namespace pexamo {
namespace {

pneumatic::HTTPMethod methodOf(const CustomerApiRequest& request) {
  // The comparison is exact and case-sensitive: whatever is not "DELETE" goes out as a POST.
  return request.method == "DELETE" ? pneumatic::HTTPMethod::delete_ : pneumatic::HTTPMethod::post;
}

std::optional<pneumatic::HTTPHeaders> headersOf(const CustomerApiRequest& request) {
  // No headers are passed on as nullopt, not as an empty header set.
  if (request.headers.empty()) return std::nullopt;
  std::vector<pneumatic::HTTPHeader> headers;
  headers.reserve(request.headers.size());
  for (const auto& [name, value] : request.headers) headers.emplace_back(name, value);
  return pneumatic::HTTPHeaders(headers);
}

// Requests with parameters carry them as a JSON object; the others go out with
// the default URL encoding and no parameters, so without body and query.
std::shared_ptr<pneumatic::DataRequest> send(pneumatic::Session& session,
                                             const CustomerApiRequest& request) {
  if (request.parameters) {
    return session.requestEncodable(request.url, methodOf(request), *request.parameters,
                                    pneumatic::JSONParameterEncoder::defaultEncoder(),
                                    headersOf(request));
  }
  return session.request(request.url, methodOf(request), std::nullopt,
                         std::make_shared<const pneumatic::URLEncoding>(), headersOf(request));
}

}  // namespace

PneumaticCustomerApiTransport::PneumaticCustomerApiTransport(
    std::shared_ptr<pneumatic::Session> session)
    : session_(std::move(session)) {}

// The default session is looked up on each call and not stored in session_, so a transport built
// without a session keeps session_ null.
const std::shared_ptr<pneumatic::Session>& PneumaticCustomerApiTransport::session() const {
  return session_ ? session_ : pneumatic::Session::defaultSession();
}

platform::Task<TokenResponse> PneumaticCustomerApiTransport::requestToken(
    CustomerApiRequest request) {
  // This copy of the pointer lives in the coroutine frame and keeps the session alive across the
  // wait, as the by-value request does for the request's data.
  const auto session = this->session();
  co_return co_await platform::withCheckedThrowingContinuation<TokenResponse>(
      "requestToken", [&](platform::CheckedThrowingContinuation<TokenResponse> continuation) {
        send(*session, request)
            ->validate()
            ->responseDecodable<TokenResponse>(
                platform::dispatch::Queue::main(),
                [continuation](const pneumatic::DataResponse<TokenResponse>& response) {
                  // The result holds either the decoded token or the error, so this one call
                  // covers both outcomes. The continuation is captured by value because the
                  // handler runs from the main queue with its own copy.
                  continuation.resumeWith(response.result);
                });
      });
}

platform::Task<void> PneumaticCustomerApiTransport::requestWithoutReply(
    CustomerApiRequest request) {
  const auto session = this->session();
  co_await platform::withCheckedThrowingContinuation<void>(
      "requestWithoutReply", [&](platform::CheckedThrowingContinuation<void> continuation) {
        send(*session, request)
            ->validate()
            ->response(
                platform::dispatch::Queue::main(),
                [continuation](const pneumatic::DataResponse<pneumatic::SharedBytes>& response) {
                  // The body's bytes are ignored. Each path resumes the continuation once, and the
                  // branches must stay exclusive to keep it so.
                  if (const auto* error = response.error()) {
                    continuation.resumeThrowing(*error);
                  } else {
                    continuation.resume();
                  }
                });
      });
}

std::shared_ptr<CustomerApiClient> makePneumaticCustomerApiClient(
    std::function<std::string()> baseURL, std::shared_ptr<pneumatic::Session> session) {
  return std::make_shared<RequestingCustomerApiClient>(
      std::make_shared<PneumaticCustomerApiTransport>(std::move(session)), std::move(baseURL));
}

}  // namespace pexamo
