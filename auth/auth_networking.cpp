/*
 * Requests to the account API are built here, run on one URL session, and their outcomes reduced
 * to a Result. makeRequest throws when it cannot build a request, so exchange turns that exception
 * into a failed completion. Answers pass through checkResponse first, and only then is a body
 * decoded. The browser part stands apart: browserAuthURL names the callback address that the
 * redirect must come back to, and authCode reads the code from it.
 */
#include "auth/auth_networking.h"

#include "auth/url_query.h"
#include "pexamo/deployment.h"
#include "platform/coding/errors.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"

namespace varnel::auth {
namespace {

// Follows the bundle ID in the redirect address, giving it the host "auth" and the path
// "/callback". AuthenticationService::acceptRedirect tests for the same two parts, so a change
// here needs one there.
constexpr std::string_view kCallbackSuffix = "://auth/callback";

}  // namespace

// Inside the initializers the parameter names hide the members of the same name, so each test
// looks at the optional argument and not at the member being built.
AuthNetworkingImpl::Configuration::Configuration(std::optional<platform::URL> baseURL,
                                                 std::optional<platform::URL> redirectURL)
    : baseURL(baseURL ? std::move(*baseURL) : defaultBaseURL()),
      redirectURL(redirectURL ? std::move(*redirectURL) : defaultRedirectURL()) {}

platform::URL AuthNetworkingImpl::Configuration::defaultBaseURL() {
  // The parse result is dereferenced directly, so the deployment host must be one that forms a
  // valid URL. The same holds for the redirect host below.
  return *platform::URL::parse("https://" +
                               std::string(pexamo::deployment::kProductionAccountApiHost));
}

platform::URL AuthNetworkingImpl::Configuration::defaultRedirectURL() {
  return *platform::URL::parse("https://" +
                               std::string(pexamo::deployment::kProductionRedirectHost));
}

// The endpoints are kept as strings because callers append paths by plain concatenation: a base
// ending in a slash would give "//v1/token".
AuthNetworkingImpl::AuthNetworkingImpl(std::shared_ptr<platform::URLSession> urlSession,
                                       Configuration configuration)
    : urlSession_(urlSession ? std::move(urlSession) : makeURLSession()),
      endpoints_{configuration.baseURL.absoluteString(),
                 configuration.redirectURL.absoluteString()} {}

std::shared_ptr<platform::URLSession> AuthNetworkingImpl::makeURLSession() {
  platform::URLSessionConfiguration configuration =
      platform::URLSessionConfiguration::defaultConfiguration();
  configuration.timeoutIntervalForRequest = 30;
  configuration.timeoutIntervalForResource = 30;
  return platform::URLSession::make(std::move(configuration));
}

platform::URLRequest AuthNetworkingImpl::makeRequest(
    std::string_view path, bool post, const std::optional<nlohmann::json>& body,
    const std::optional<std::string>& token) const {
  std::optional<platform::URL> url = platform::URL::parse(path);
  // Parsing alone is not enough, since a relative reference such as "/v1/token" can also be a URL;
  // without a scheme and host there is nowhere to send it.
  if (!url || !url->isAbsolute()) {
    throw AuthNetworkingError(AuthNetworkingError::Kind::failToConstructURL);
  }
  platform::URLRequest request(std::move(*url),
                               platform::URLRequestCachePolicy::useProtocolCachePolicy,
                               platform::URLRequest::kDefaultTimeoutInterval);
  request.httpMethod = post ? "POST" : "GET";
  if (body) {
    request.addValue("application/json", "Content-Type");
    std::string text;
    try {
      // dump() throws on text that is not valid UTF-8, because its default error handling is
      // strict.
      text = body->dump();
    } catch (const nlohmann::json::exception&) {
      // The library's message would quote the bytes, which may be secret.
      throw platform::coding::EncodingError::invalidValue(
          "Dictionary", {}, "A request body text is not valid UTF-8.");
    }
    request.httpBody = platform::Bytes(text.begin(), text.end());
  }
  if (token) request.addValue("Bearer " + *token, "Authorization");
  return request;
}

void AuthNetworkingImpl::startDataTask(
    platform::URLRequest request, platform::URLSessionDataTask::CompletionHandler handler) const {
  // The task does nothing until resume() starts it, so a handler passed here would otherwise not
  // be called.
  urlSession_->dataTask(std::move(request), std::move(handler))->resume();
}

void AuthNetworkingImpl::sendIgnoringBody(
    platform::URLRequest request, std::function<void(platform::Result<void>)> completion) const {
  // The handler captures only the completion, and checkResponse is static, so the answer can be
  // handled even after this object is gone.
  startDataTask(
      std::move(request),
      [completion = std::move(completion)](
          std::optional<platform::Bytes>, std::shared_ptr<const platform::URLResponse> response,
          std::optional<platform::Error> error) { completion(checkResponse(response, error)); });
}

platform::Result<void> AuthNetworkingImpl::checkResponse(
    const std::shared_ptr<const platform::URLResponse>& response,
    const std::optional<platform::Error>& error) {
  // The transport error is tested first because a failed transfer may come without a response, and
  // would otherwise be reported as invalidServerResponse.
  if (error) return platform::failure(*error);
  // dynamic_cast of a null pointer gives null, so an absent response and one that is not HTTP take
  // the same branch.
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (http == nullptr) {
    return platform::failure(AuthNetworkingError(AuthNetworkingError::Kind::invalidServerResponse));
  }
  const int status = http->statusCode();
  // Any 2xx status passes, such as 204. Of the rest, 400 and 401 have kinds of their own, and 403
  // or 500 keep their number in httpError.
  if (status >= 200 && status <= 299) return platform::success();
  if (status == 400) {
    return platform::failure(AuthNetworkingError(AuthNetworkingError::Kind::badRequest));
  }
  if (status == 401) {
    return platform::failure(
        AuthNetworkingError(AuthNetworkingError::Kind::authenticationRequired));
  }
  return platform::failure(AuthNetworkingError::httpError(status));
}

void AuthNetworkingImpl::browserAuthURL(
    const ClientInfo& clientInfo,
    std::function<void(platform::Result<platform::URL>)> completion) const {
  const std::string query = "?device_id=" + clientInfo.deviceID +
                            "&client_id=" + clientInfo.clientID +
                            "&redirect_url=" + clientInfo.bundleID + std::string(kCallbackSuffix);
  const std::string text = endpoints_.redirectURL + "/oauth-authorize" + percentEncodeQuery(query);
  std::optional<platform::URL> url = platform::URL::parse(text);
  if (!url || !url->isAbsolute()) {
    completion(
        platform::failure(AuthNetworkingError(AuthNetworkingError::Kind::failToConstructURL)));
    return;
  }
  completion(platform::success(std::move(*url)));
}

// The scheme, host and path are not examined here, so handleRedirectFromBrowser calls this only
// after acceptRedirect has approved the URL.
std::optional<std::string> AuthNetworkingImpl::authCode(const platform::URL& url) {
  const std::optional<std::string> query = url.query();
  if (!query) return std::nullopt;
  return firstQueryValue(*query, "code");
}

void AuthNetworkingImpl::exchange(const std::string& authCode, const std::string& hardwareUUID,
                                  std::function<void(platform::Result<Session>)> completion) const {
  std::vector<std::string> languages = platform::system::preferredLanguages();
  // Keeps the first three of a longer list. The size test matters, because resize(3) on a list of
  // one would add two empty strings to the request.
  if (languages.size() > 3) languages.resize(3);
  const nlohmann::json body = {
      {"grant_type", "authorization_code"},
      {"code", authCode},
      {"hardware_uuid", hardwareUUID},
      {"os_locale", languages},
      {"os_version", platform::system::operatingSystemInfo().versionText()},
      {"model", "macOS device"},
      {"name", "Mac"},
  };
  // Declared outside the try block so that only building the request is guarded. A failure there
  // reaches the caller through the completion, like a network failure, and nothing is sent.
  platform::URLRequest request;
  try {
    request = makeRequest(endpoints_.baseURL + "/v1/token", true, body, std::nullopt);
  } catch (...) {
    completion(platform::failure(platform::Error::fromCurrentException()));
    return;
  }
  // send has already checked the status and unwrapped "data", so a success here only needs
  // converting from the wire model to a Session.
  send<BackendSessionResponse>(
      std::move(request),
      [completion = std::move(completion)](platform::Result<BackendSessionResponse> result) {
        if (const platform::Error* error = result.failure()) {
          completion(platform::failure(*error));
        } else {
          completion(platform::success(result.success()->makeSession()));
        }
      });
}

}  // namespace varnel::auth
