// The customer API over the HTTP library: the built requests
// (customer_api_requests.h) sent through a Pneumatic session, by default the
// process-wide one, with the JSON parameter encoder, the default validation
// and, for the token requests, the decodable TokenResponse.
//
// Completions arrive on the main queue, so the awaiting operation continues
// there (the app pumps it from Qt's event loop, tests by hand). Failures are
// the library's PNError, thrown unchanged; its texts name status codes and
// kinds, never a token.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/customer_api_client.h"

namespace pneumatic {
class Session;
}

namespace pexamo {

// Sends CustomerApiRequests through one Pneumatic session. Usable from any
// thread; each operation completes exactly once.
class PneumaticCustomerApiTransport final : public CustomerApiTransport {
 public:
  // Without a session: Session::defaultSession(), made on first request.
  explicit PneumaticCustomerApiTransport(std::shared_ptr<pneumatic::Session> session = nullptr);

  platform::Task<TokenResponse> requestToken(CustomerApiRequest request) override;
  platform::Task<void> requestWithoutReply(CustomerApiRequest request) override;

 private:
  const std::shared_ptr<pneumatic::Session>& session() const;

  std::shared_ptr<pneumatic::Session> session_;
};

// The customer API client of the app: the requests against `baseURL()` (asked
// for on every request) through the given session, or the default one.
std::shared_ptr<CustomerApiClient> makePneumaticCustomerApiClient(
    std::function<std::string()> baseURL, std::shared_ptr<pneumatic::Session> session = nullptr);

}  // namespace pexamo
