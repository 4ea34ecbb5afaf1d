// Session: the factories of data stream requests.
#include "net/core/session.h"
#include "net/requests/data_stream_request.h"

namespace pneumatic {

// Only moves the URL along without checking it: URL, method, headers and modifier are packed into
// one convertible, with std::nullopt for no parameters, and streamRequestConvertible builds the
// request from it.
std::shared_ptr<DataStreamRequest> Session::streamRequest(
    URLConvertible url, HTTPMethod method, std::optional<HTTPHeaders> headers,
    bool automaticallyCancelOnStreamError, std::shared_ptr<RequestInterceptor> interceptor,
    RequestModifier requestModifier) {
  return streamRequestConvertible(
      URLRequestConvertible(std::make_shared<RequestEncodableConvertible>(
          RequestEncodableConvertible{std::move(url), std::move(method), std::nullopt,
                                      URLEncodedFormParameterEncoder::defaultEncoder(),
                                      std::move(headers), std::move(requestModifier)})),
      automaticallyCancelOnStreamError, std::move(interceptor));
}

std::shared_ptr<DataStreamRequest> Session::streamRequestConvertible(
    URLRequestConvertible convertible, bool automaticallyCancelOnStreamError,
    std::shared_ptr<RequestInterceptor> interceptor) {
  // The delegate reference is weak, so the request does not keep the session alive.
  // shared_from_this() needs the session to be owned by a std::shared_ptr already; otherwise it
  // throws std::bad_weak_ptr.
  auto request = std::make_shared<DataStreamRequest>(
      UUID::random(), std::move(convertible), automaticallyCancelOnStreamError, rootQueue_,
      serializationQueue_, eventMonitor_, std::move(interceptor),
      std::weak_ptr<RequestDelegate>(shared_from_this()));
  perform(request);
  return request;
}

}  // namespace pneumatic
