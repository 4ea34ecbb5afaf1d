#include "auth/auth_networking.h"

#include <array>

#include "pexamo/deployment.h"
#include "platform/coding/errors.h"
#include "platform/system/languages.h"
#include "platform/system/os_info.h"

namespace varnel::auth {
namespace {

constexpr std::string_view kCallbackSuffix = "://auth/callback";

bool isQueryAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=:@/?";
  return kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as URL components do it ('+' stays '+'); none for a
// malformed escape.
std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace

AuthNetworkingImpl::Configuration::Configuration(std::optional<platform::URL> baseURL,
                                                 std::optional<platform::URL> redirectURL)
    : baseURL(baseURL ? std::move(*baseURL) : defaultBaseURL()),
      redirectURL(redirectURL ? std::move(*redirectURL) : defaultRedirectURL()) {}

platform::URL AuthNetworkingImpl::Configuration::defaultBaseURL() {
  return *platform::URL::parse("https://" +
                               std::string(pexamo::deployment::kProductionAccountApiHost));
}

platform::URL AuthNetworkingImpl::Configuration::defaultRedirectURL() {
  return *platform::URL::parse("https://" +
                               std::string(pexamo::deployment::kProductionRedirectHost));
}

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
  urlSession_->dataTask(std::move(request), std::move(handler))->resume();
}

void AuthNetworkingImpl::sendIgnoringBody(
    platform::URLRequest request, std::function<void(platform::Result<void>)> completion) const {
  startDataTask(
      std::move(request),
      [completion = std::move(completion)](
          std::optional<platform::Bytes>, std::shared_ptr<const platform::URLResponse> response,
          std::optional<platform::Error> error) { completion(checkResponse(response, error)); });
}

platform::Result<void> AuthNetworkingImpl::checkResponse(
    const std::shared_ptr<const platform::URLResponse>& response,
    const std::optional<platform::Error>& error) {
  if (error) return platform::failure(*error);
  const auto* http = dynamic_cast<const platform::HTTPURLResponse*>(response.get());
  if (http == nullptr) {
    return platform::failure(AuthNetworkingError(AuthNetworkingError::Kind::invalidServerResponse));
  }
  const int status = http->statusCode();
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

std::string AuthNetworkingImpl::percentEncodeQuery(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (isQueryAllowed(byte)) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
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

std::optional<std::string> AuthNetworkingImpl::authCode(const platform::URL& url) {
  const std::optional<std::string> query = url.query();
  if (!query || query->empty()) return std::nullopt;
  std::string_view rest = *query;
  while (true) {
    const std::size_t end = rest.find('&');
    const std::string_view item = rest.substr(0, end);
    const std::size_t equals = item.find('=');
    const std::optional<std::string> name = percentDecode(item.substr(0, equals));
    if (name && *name == "code") {
      if (equals == std::string_view::npos) return std::nullopt;
      return percentDecode(item.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

void AuthNetworkingImpl::exchange(const std::string& authCode, const std::string& hardwareUUID,
                                  std::function<void(platform::Result<Session>)> completion) const {
  std::vector<std::string> languages = platform::system::preferredLanguages();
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
  platform::URLRequest request;
  try {
    request = makeRequest(endpoints_.baseURL + "/v1/token", true, body, std::nullopt);
  } catch (...) {
    completion(platform::failure(platform::Error::fromCurrentException()));
    return;
  }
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
