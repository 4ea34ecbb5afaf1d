// The customer API's requests sent over plain loopback sockets, for tests
// that drive the app against the local stand-in without the HTTP library.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "app/customer_api_client.h"
#include "app/customer_api_requests.h"
#include "platform/coding/json_decoder.h"
#include "tests/app/view_model_fakes.h"
#include "tests/support/customer_api_server.h"

namespace pexamo::testing_fakes {

// "http://127.0.0.1:<port><target>" split into port and target; port 0 for
// any other URL.
inline std::pair<std::uint16_t, std::string> loopbackURLParts(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return {0, {}};
  const auto slash = url.find('/', prefix.size());
  return {static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size(), slash - prefix.size()))),
          url.substr(slash)};
}

// Sends the built requests as the HTTP library does: JSON bodies with their
// content type, replies validated (200 to 299) and decoded. Blocks the calling
// thread; fine for loopback.
class LoopbackTransport final : public CustomerApiTransport {
 public:
  platform::Task<TokenResponse> requestToken(CustomerApiRequest request) override {
    const auto reply = send(request);
    co_return platform::coding::JSONDecoder().decode<TokenResponse>(reply.body);
  }
  platform::Task<void> requestWithoutReply(CustomerApiRequest request) override {
    send(request);
    co_return;
  }

 private:
  static pexamo::test::HttpReply send(const CustomerApiRequest& request) {
    std::map<std::string, std::string> headers(request.headers.begin(), request.headers.end());
    if (request.parameters) headers.emplace("Content-Type", "application/json");
    const auto [port, target] = loopbackURLParts(request.url);
    const auto reply = pexamo::test::loopbackHttpRequest(port, request.method, target,
                                                         request.jsonBody(), headers);
    if (reply.status < 200 || reply.status > 299) {
      throw httpFailure(
          "Response status code was unacceptable: " + std::to_string(reply.status) + ".",
          reply.status);
    }
    return reply;
  }
};

}  // namespace pexamo::testing_fakes
