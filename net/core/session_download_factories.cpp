// Session: the factories of download requests.
#include "net/core/session.h"
#include "net/requests/download_request.h"

namespace pneumatic {

// Turns URL parts, a ready convertible or the resume data of an earlier download into a
// DownloadRequest and starts it. The URL parts are bundled into one convertible and take the same
// path as a ready one, while resume data builds its request directly. perform() only queues the
// work, so the caller gets the request back without waiting for its URL request or task.
std::shared_ptr<DownloadRequest> Session::download(
    URLConvertible url, HTTPMethod method, std::optional<Parameters> parameters,
    std::shared_ptr<const ParameterEncoding> encoding, std::optional<HTTPHeaders> headers,
    std::shared_ptr<RequestInterceptor> interceptor, RequestModifier requestModifier,
    DownloadRequestDestination destination) {
  return downloadConvertible(
      URLRequestConvertible(std::make_shared<RequestConvertible>(
          RequestConvertible{std::move(url), std::move(method), std::move(parameters),
                             std::move(encoding), std::move(headers), std::move(requestModifier)})),
      std::move(interceptor), std::move(destination));
}

std::shared_ptr<DownloadRequest> Session::downloadConvertible(
    URLRequestConvertible convertible, std::shared_ptr<RequestInterceptor> interceptor,
    DownloadRequestDestination destination) {
  // The session goes in as a weak delegate, so a request the caller keeps does not keep the
  // session alive. An empty destination is replaced by the default one.
  auto request = std::make_shared<DownloadRequest>(
      UUID::random(), DownloadRequest::Downloadable::request(std::move(convertible)), rootQueue_,
      serializationQueue_, eventMonitor_, std::move(interceptor),
      std::weak_ptr<RequestDelegate>(shared_from_this()),
      destination ? std::move(destination) : defaultDownloadDestination());
  perform(request);
  return request;
}

std::shared_ptr<DownloadRequest> Session::downloadResumingWith(
    Bytes resumeData, std::shared_ptr<RequestInterceptor> interceptor,
    DownloadRequestDestination destination) {
  // No convertible is stored here, so performDownloadRequest later skips URL request creation and
  // adaptation.
  auto request = std::make_shared<DownloadRequest>(
      UUID::random(), DownloadRequest::Downloadable::resumeData(std::move(resumeData)), rootQueue_,
      serializationQueue_, eventMonitor_, std::move(interceptor),
      std::weak_ptr<RequestDelegate>(shared_from_this()),
      destination ? std::move(destination) : defaultDownloadDestination());
  perform(request);
  return request;
}

}  // namespace pneumatic
