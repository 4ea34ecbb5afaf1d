// The session's multipart upload factories: each ends in one MultipartUpload
// handed to the general upload path.
#include "net/core/session.h"
#include "net/features/multipart_form_data.h"
#include "net/features/multipart_upload.h"

namespace pneumatic {

// Builds multipart uploads from a form, or from a closure that fills one, combined with URL parts
// or a ready convertible. The variants converge on uploadMultipartConvertible, which wraps form,
// convertible and threshold in a MultipartUpload; multipartRequest then creates the request and
// ties the removal of the body's temporary file to its end. The file manager is settled before the
// form is made, so form, upload and request share one. The assertion keeps the session's threshold
// constant equal to the form's.
static_assert(Session::kMultipartEncodingMemoryThreshold ==
              MultipartFormData::encodingMemoryThreshold);

namespace {

URLRequestConvertible parameterlessRequest(URLConvertible url, HTTPMethod method,
                                           std::optional<HTTPHeaders> headers,
                                           RequestModifier requestModifier) {
  return URLRequestConvertible(
      std::make_shared<ParameterlessRequestConvertible>(ParameterlessRequestConvertible{
          std::move(url), std::move(method), std::move(headers), std::move(requestModifier)}));
}

// A new form on `fileManager` (the process's when null), filled by `builder`.
std::shared_ptr<MultipartFormData> builtForm(
    const std::function<void(MultipartFormData&)>& builder,
    std::shared_ptr<const platform::FileManager>& fileManager) {
  // Written back through the reference, so the caller passes on the same manager the form was made
  // with instead of a null one.
  if (!fileManager) fileManager = defaultFileManager();
  auto form = std::make_shared<MultipartFormData>(*fileManager);
  // The builder runs here on the caller's thread, before a request exists, and is not kept. An
  // empty function leaves the form without parts.
  if (builder) builder(*form);
  return form;
}

std::shared_ptr<UploadRequest> multipartRequest(
    Session& session, std::shared_ptr<const MultipartUpload> upload,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // The upload is passed as a copy because the removal closure below needs its own share of it.
  auto request = session.upload(upload, std::move(interceptor), std::move(fileManager));
  // The request removes the body's file at cleanup only while it holds it; a
  // retry that failed before its body was made again holds none.
  auto remove = [upload] { upload->removeTemporaryFile(); };
  // When the request does not take the handler, nothing would call it later, so the file is
  // removed at once.
  if (!request->addFinishHandler(remove)) remove();
  return request;
}

}  // namespace

std::shared_ptr<UploadRequest> Session::uploadMultipartClosure(
    const std::function<void(MultipartFormData&)>& builder, URLConvertible url,
    std::uint64_t encodingMemoryThreshold, HTTPMethod method, std::optional<HTTPHeaders> headers,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  // Needs its own statement: builtForm may fill in fileManager, which the call below moves from,
  // and C++ does not fix the order in which arguments are evaluated.
  auto form = builtForm(builder, fileManager);
  return uploadMultipartConvertible(
      std::move(form),
      parameterlessRequest(std::move(url), std::move(method), std::move(headers),
                           std::move(requestModifier)),
      encodingMemoryThreshold, std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadMultipartClosureConvertible(
    const std::function<void(MultipartFormData&)>& builder, URLRequestConvertible convertible,
    std::uint64_t encodingMemoryThreshold, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // As in uploadMultipartClosure, the form comes first so that a default manager is set before
  // fileManager is moved.
  auto form = builtForm(builder, fileManager);
  return uploadMultipartConvertible(std::move(form), std::move(convertible),
                                    encodingMemoryThreshold, std::move(interceptor),
                                    std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadMultipart(
    std::shared_ptr<MultipartFormData> multipartFormData, URLConvertible url,
    std::uint64_t encodingMemoryThreshold, HTTPMethod method, std::optional<HTTPHeaders> headers,
    std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager, RequestModifier requestModifier) {
  // A null form is passed on as it is and replaced in uploadMultipartConvertible. With a given
  // form, a null file manager stays null on this path.
  return uploadMultipartConvertible(
      std::move(multipartFormData),
      parameterlessRequest(std::move(url), std::move(method), std::move(headers),
                           std::move(requestModifier)),
      encodingMemoryThreshold, std::move(interceptor), std::move(fileManager));
}

std::shared_ptr<UploadRequest> Session::uploadMultipartConvertible(
    std::shared_ptr<MultipartFormData> multipartFormData, URLRequestConvertible convertible,
    std::uint64_t encodingMemoryThreshold, std::shared_ptr<RequestInterceptor> interceptor,
    std::shared_ptr<const platform::FileManager> fileManager) {
  // A missing form is an empty one: its body is empty, as the caller asked.
  if (!multipartFormData) multipartFormData = builtForm(nullptr, fileManager);
  // Takes a copy of fileManager, since the next call still hands the same one to the request.
  auto upload = std::make_shared<const MultipartUpload>(
      encodingMemoryThreshold, std::move(convertible), std::move(multipartFormData), fileManager);
  return multipartRequest(*this, std::move(upload), std::move(interceptor), std::move(fileManager));
}

}  // namespace pneumatic
