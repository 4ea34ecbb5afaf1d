// DownloadTask<Value>: a DownloadRequest's serialized response as something a
// coroutine awaits; the download counterpart of DataTask (data_task.h), with
// the same sharing, cancellation chain and threads. Cancelling cancels the
// download without asking the platform for resume data.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "net/async/data_task.h"
#include "net/requests/download_request.h"

namespace pneumatic {

// The inner task, awaiting and cancellation come from detail::RequestTask;
// cancel() cancels the download while it still waits.
template <class Value>
class DownloadTask
    : public detail::RequestTask<DownloadRequest, DownloadResponse<Value, PNError>, Value> {
  using Base = detail::RequestTask<DownloadRequest, DownloadResponse<Value, PNError>, Value>;

 public:
  using typename Base::Response;

  // The task comes first here, unlike in DataTask and the base, whose order the initializer
  // restores. Both arguments must belong together: cancel() acts on the task, while resume() and
  // suspend() act on the request.
  DownloadTask(platform::Task<Response> task, std::shared_ptr<DownloadRequest> request,
               bool shouldAutomaticallyCancel)
      : Base(std::move(request), std::move(task), shouldAutomaticallyCancel) {}
};

namespace detail {

// The factories below end here. startInnerTask() calls forResponse from inside the inner task and
// waits until the completion it passed in resumes the continuation, so a forResponse that drops
// its completion would leave every awaiter waiting.
template <class Value>
DownloadTask<Value> downloadTask(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling,
    std::function<void(std::function<void(const DownloadResponse<Value, PNError>&)>)> forResponse) {
  // The last lambda runs when the inner task is cancelled. It only cancels the download; the inner
  // task still ends through the completion, with the response the request then delivers.
  auto task = startInnerTask<DownloadResponse<Value, PNError>, DownloadRequest>(
      request, "downloadTask(automaticallyCancelling:forResponse:)", std::move(forResponse),
      [](DownloadRequest& r) { r.performCancel(nullptr); });
  // The flag reaches only the returned value, not the inner task. With false, cancelling an
  // awaiting coroutine leaves the download running, but calling cancel() on the DownloadTask still
  // stops it.
  return DownloadTask<Value>(std::move(task), request, automaticallyCancelling);
}

}  // namespace detail

// Factories; each registers its handler from inside the new inner task, with
// the request's underlying queue as the completion queue.

// Any download serializer (SerializedObject and serializeDownload(...)).
template <class Serializer>
DownloadTask<typename std::remove_const_t<Serializer>::SerializedObject> serializingDownload(
    const std::shared_ptr<DownloadRequest>& request, std::shared_ptr<Serializer> serializer,
    bool automaticallyCancelling = false) {
  using Value = typename std::remove_const_t<Serializer>::SerializedObject;
  // Value is spelled out because it cannot be deduced from a lambda; once given, the lambda
  // converts to the std::function parameter.
  return detail::downloadTask<Value>(
      request, automaticallyCancelling,
      [request, serializer = std::move(serializer)](
          std::function<void(const DownloadResponse<Value, PNError>&)> completion) {
        // This runs in the inner task, so the underlying queue is read then and not when the
        // factory is called. On that queue the completion just resumes the continuation. The
        // result of responseSerialized() is dropped here, whereas the publisher returns it.
        request->responseSerialized(request->underlyingQueue(), serializer, std::move(completion));
      });
}

// Yields the file's URL without a serializer. A missing URL cannot be a success value here,
// because Value is not optional.
inline DownloadTask<platform::URL> serializingDownloadedFileURL(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false) {
  return detail::downloadTask<platform::URL>(
      request, automaticallyCancelling,
      [request](std::function<void(const DownloadResponse<platform::URL, PNError>&)> completion) {
        // The captured request is a shared reference of its own, besides those held by the inner
        // task and the returned DownloadTask.
        request->responseURL(request->underlyingQueue(), std::move(completion));
      });
}

// Overloads the function of the same name in data_task.h; the type of the request pointer selects
// between them. There is no queue parameter, unlike publishData(), since completion is tied to the
// request's underlying queue.
inline DownloadTask<SharedBytes> serializingData(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  // The flag is second in this signature but last in serializingDownload().
  return serializingDownload(request,
                             std::make_shared<const DataResponseSerializer>(
                                 std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                 std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

// To pass an encoding, a caller must also give the flag and the preprocessor that precede it.
inline DownloadTask<std::string> serializingString(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::optional<StringEncoding> encoding = std::nullopt,
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingDownload(request,
                             std::make_shared<const StringResponseSerializer>(
                                 std::move(dataPreprocessor), encoding,
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

// T has to be named by the caller: co_await serializingDecodable<Reply>(request).value() gives a
// Reply or throws the PNError of a failed result.
template <class T, class Decoder = platform::coding::JSONDecoder>
DownloadTask<T> serializingDecodable(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    Decoder decoder = {},
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  // The decoder is moved into a const serializer that the registration lambda then shares, so a
  // caller's later changes to its own decoder object do not go through this parameter.
  return serializingDownload(request,
                             std::make_shared<const DecodableResponseSerializer<T>>(
                                 std::move(dataPreprocessor), std::move(decoder),
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

}  // namespace pneumatic
