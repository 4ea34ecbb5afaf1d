#include "app/customer_api_client.h"

namespace pexamo {

RequestingCustomerApiClient::RequestingCustomerApiClient(
    std::shared_ptr<CustomerApiTransport> transport, std::function<std::string()> baseURL)
    : transport_(std::move(transport)), baseURL_(std::move(baseURL)) {}

// The coroutines keep their own reference to the transport, so a request
// finishes even when the client is dropped meanwhile. Requests are built into
// named locals before the co_await: GCC 12 destroys some temporaries of a
// co_await expression twice.

platform::Task<std::string> RequestingCustomerApiClient::requestAccessTokenExchange(
    std::string accessToken) {
  const auto transport = transport_;
  CustomerApiRequest request = requests().accessTokenExchange(accessToken);
  const TokenResponse reply = co_await transport->requestToken(std::move(request));
  co_return reply.data.id;
}

platform::Task<std::string> RequestingCustomerApiClient::requestSessionToken(
    std::string authToken, SessionTokenFacts facts) {
  const auto transport = transport_;
  CustomerApiRequest request = requests().sessionToken(authToken, facts);
  const TokenResponse reply = co_await transport->requestToken(std::move(request));
  co_return reply.data.id;
}

platform::Task<std::string> RequestingCustomerApiClient::requestChildSessionAuthCode(
    std::optional<std::string> sessionToken) {
  const auto transport = transport_;
  CustomerApiRequest request = requests().childSessionAuthCode(sessionToken);
  const TokenResponse reply = co_await transport->requestToken(std::move(request));
  co_return reply.data.id;
}

platform::Task<void> RequestingCustomerApiClient::revokeSessionToken(std::string sessionToken) {
  const auto transport = transport_;
  CustomerApiRequest request = requests().revokeSessionToken(sessionToken);
  co_await transport->requestWithoutReply(std::move(request));
}

}  // namespace pexamo
