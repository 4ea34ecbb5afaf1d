// The WebSocket request factories of Session.
#include "net/core/session.h"
#include "net/requests/websocket_request.h"

namespace pneumatic {

std::shared_ptr<WebSocketRequest> Session::webSocketRequest(
    URLConvertible url, std::optional<HTTPHeaders> headers,
    std::shared_ptr<RequestInterceptor> interceptor, RequestModifier requestModifier) {
  // The configuration in second place selects the overload below, so this call does not recurse.
  return webSocketRequest(std::move(url), WebSocketRequestConfiguration::defaultConfiguration(),
                          std::move(headers), std::move(interceptor), std::move(requestModifier));
}

std::shared_ptr<WebSocketRequest> Session::webSocketRequest(
    URLConvertible url, const WebSocketRequestConfiguration& configuration,
    std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
    RequestModifier requestModifier) {
  // A WebSocket request made from a URL carries no parameters, hence std::nullopt; the default
  // encoder fills the argument beside it.
  return webSocketRequestEncodable(
      std::move(url), configuration, std::nullopt, URLEncodedFormParameterEncoder::defaultEncoder(),
      std::move(headers), std::move(interceptor), std::move(requestModifier));
}

std::shared_ptr<WebSocketRequest> Session::webSocketRequestConvertible(
    URLRequestConvertible convertible, const WebSocketRequestConfiguration& configuration,
    std::shared_ptr<RequestInterceptor> interceptor) {
  // Each call makes a request with a fresh random UUID and gives it the session's two queues and
  // event monitor. The session goes in as a weak pointer, so holding the request does not prolong
  // the session's life.
  auto request = std::make_shared<WebSocketRequest>(
      UUID::random(), std::move(convertible), configuration, rootQueue_, serializationQueue_,
      eventMonitor_, std::move(interceptor), std::weak_ptr<RequestDelegate>(shared_from_this()));
  perform(request);
  return request;
}

}  // namespace pneumatic
