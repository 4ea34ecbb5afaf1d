// The customer API as the view model calls it, and the one implementation
// that builds the requests (customer_api_requests.h) and hands them to an HTTP
// transport.
//
// Every operation is asynchronous and completes exactly once: with its result,
// or by throwing the HTTP layer's error unchanged (transport, validation or
// decoding failure). Completion may come on any thread; callers hop back
// themselves. Implementations must be usable from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/customer_api_requests.h"
#include "platform/concurrency/task.h"

namespace pexamo {

class CustomerApiClient {
 public:
  virtual ~CustomerApiClient() = default;

  // POST "/v5/auth_by_access_token"; the reply's data.id, the auth token.
  virtual platform::Task<std::string> requestAccessTokenExchange(std::string accessToken) = 0;
  // POST "/v5/token"; the reply's data.id, the session token.
  virtual platform::Task<std::string> requestSessionToken(std::string authToken,
                                                          SessionTokenFacts facts) = 0;
  // POST "/v5/ios_auth_token"; the reply's data.id, the child-session code.
  virtual platform::Task<std::string> requestChildSessionAuthCode(
      std::optional<std::string> sessionToken) = 0;
  // DELETE "/v5/token/<token>"; the reply's body is ignored.
  virtual platform::Task<void> revokeSessionToken(std::string sessionToken) = 0;
};

// Sends a built request. The HTTP session behind it validates the reply
// (status 200 to 299, acceptable content type) and, for the token requests,
// decodes it; every failure is thrown unchanged.
class CustomerApiTransport {
 public:
  virtual ~CustomerApiTransport() = default;

  virtual platform::Task<TokenResponse> requestToken(CustomerApiRequest request) = 0;
  virtual platform::Task<void> requestWithoutReply(CustomerApiRequest request) = 0;
};

// The customer API over a transport. The base URL is asked for on every
// request, so that a change of environment reaches the next one.
class RequestingCustomerApiClient final : public CustomerApiClient {
 public:
  RequestingCustomerApiClient(std::shared_ptr<CustomerApiTransport> transport,
                              std::function<std::string()> baseURL);

  platform::Task<std::string> requestAccessTokenExchange(std::string accessToken) override;
  platform::Task<std::string> requestSessionToken(std::string authToken,
                                                  SessionTokenFacts facts) override;
  platform::Task<std::string> requestChildSessionAuthCode(
      std::optional<std::string> sessionToken) override;
  platform::Task<void> revokeSessionToken(std::string sessionToken) override;

 private:
  CustomerApiRequests requests() const { return CustomerApiRequests(baseURL_()); }

  std::shared_ptr<CustomerApiTransport> transport_;
  std::function<std::string()> baseURL_;
};

}  // namespace pexamo
