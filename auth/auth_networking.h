// AuthNetworkingImpl: the account library's client of the account API,
// version 1. It builds every request of the library, runs them as data tasks
// on its own platform URL session (not through the HTTP client library),
// turns statuses into AuthNetworkingError values and decodes the answers. It
// also builds the browser sign-in page's URL and reads the authorization code
// out of the browser's redirect.
//
// Fields are set at creation; every member may be called from any thread.
// Completions of requests run on the URL session's delegate queue, exactly
// once per request; browserAuthURL completes on the caller's thread. Tokens
// travel only in request bodies and the Authorization header; nothing here
// logs them.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/client_info.h"
#include "auth/errors.h"
#include "auth/session.h"
#include "auth/wire_models.h"
#include "platform/foundation/result.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"
#include "platform/urlsession/url_session.h"

namespace varnel::auth {

class AuthNetworkingImpl final : public std::enable_shared_from_this<AuthNetworkingImpl> {
 public:
  // The two base URL strings, exactly as configured (a trailing slash stays).
  struct Endpoints {
    std::string baseURL;      // the account API
    std::string redirectURL;  // the browser sign-in page
  };

  struct Configuration {
    platform::URL baseURL;
    platform::URL redirectURL;
    // An absent URL is replaced by its default: https on the account API
    // host, and https on the redirect host (deployment data), without path.
    explicit Configuration(std::optional<platform::URL> baseURL = std::nullopt,
                           std::optional<platform::URL> redirectURL = std::nullopt);
    static platform::URL defaultBaseURL();
    static platform::URL defaultRedirectURL();
  };

  // Without a session, makeURLSession() makes one.
  AuthNetworkingImpl(std::shared_ptr<platform::URLSession> urlSession, Configuration configuration);
  // The default configuration with request and resource time-outs of 30
  // seconds, and no delegate.
  static std::shared_ptr<platform::URLSession> makeURLSession();

  const std::shared_ptr<platform::URLSession>& urlSession() const noexcept { return urlSession_; }
  const Endpoints& endpoints() const noexcept { return endpoints_; }

  // A request for the complete URL string `path`: POST or GET, the body as
  // compact JSON with "Content-Type: application/json", and "Authorization:
  // Bearer <token>" when a token is given; time-out 60 seconds. Throws
  // AuthNetworkingError::failToConstructURL for a string that is not an
  // absolute URL, the coding layer's EncodingError for a body that cannot be
  // serialized (text that is not UTF-8).
  platform::URLRequest makeRequest(std::string_view path, bool post,
                                   const std::optional<nlohmann::json>& body,
                                   const std::optional<std::string>& token) const;

  // Runs the request and decodes the answer's "data" as Payload.
  template <class Payload>
  void send(platform::URLRequest request,
            std::function<void(platform::Result<Payload>)> completion) const {
    startDataTask(std::move(request), [completion = std::move(completion)](
                                          std::optional<platform::Bytes> data,
                                          std::shared_ptr<const platform::URLResponse> response,
                                          std::optional<platform::Error> error) {
      completion(handleResponse<Payload>(data, response, error));
    });
  }

  // redirectURL + "/oauth-authorize?device_id=...&client_id=...&redirect_url=
  // <bundleID>://auth/callback", the whole query percent-encoded with the
  // query's allowed characters (values are not escaped one by one).
  void browserAuthURL(const ClientInfo& clientInfo,
                      std::function<void(platform::Result<platform::URL>)> completion) const;
  // The value of the first "code" query item (percent-decoded); none when
  // there is no such item or it has no value. Looks at nothing else.
  static std::optional<std::string> authCode(const platform::URL& url);

  // Posts the authorization-code grant to "/v1/token" and converts the answer
  // into a Session.
  void exchange(const std::string& authCode, const std::string& hardwareUUID,
                std::function<void(platform::Result<Session>)> completion) const;

  // Runs a request whose answer's body does not matter (the log-out).
  void sendIgnoringBody(platform::URLRequest request,
                        std::function<void(platform::Result<void>)> completion) const;

  // The first two steps of the answer handling: the transport error, then the
  // status (2xx goes on; 400 badRequest; 401 authenticationRequired; other
  // statuses httpError; no HTTP response invalidServerResponse).
  static platform::Result<void> checkResponse(
      const std::shared_ptr<const platform::URLResponse>& response,
      const std::optional<platform::Error>& error);
  // All steps: then a body must be there (empty counts), and its "data" must
  // decode as Payload.
  template <class Payload>
  static platform::Result<Payload> handleResponse(
      const std::optional<platform::Bytes>& data,
      const std::shared_ptr<const platform::URLResponse>& response,
      const std::optional<platform::Error>& error) {
    const platform::Result<void> checked = checkResponse(response, error);
    if (const platform::Error* failure = checked.failure()) return platform::failure(*failure);
    if (!data) {
      return platform::failure(
          AuthNetworkingError(AuthNetworkingError::Kind::invalidServerResponse));
    }
    return decodeReply<Payload>(*data);
  }
  // Decodes an answer body: the payload under "data".
  template <class Payload>
  static platform::Result<Payload> decodeReply(const platform::Bytes& body) {
    return decodeAccountAPIReply<Payload>(body);
  }

 private:
  void startDataTask(platform::URLRequest request,
                     platform::URLSessionDataTask::CompletionHandler handler) const;

  std::shared_ptr<platform::URLSession> urlSession_;
  Endpoints endpoints_;
};

}  // namespace varnel::auth
