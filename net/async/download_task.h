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

template <class Value>
class DownloadTask {
 public:
  using Response = DownloadResponse<Value, PNError>;

  DownloadTask(platform::Task<Response> task, std::shared_ptr<DownloadRequest> request,
               bool shouldAutomaticallyCancel)
      : task_(std::move(task)),
        request_(std::move(request)),
        shouldAutomaticallyCancel_(shouldAutomaticallyCancel) {}

  const platform::Task<Response>& task() const { return task_; }
  const std::shared_ptr<DownloadRequest>& request() const { return request_; }
  bool shouldAutomaticallyCancel() const { return shouldAutomaticallyCancel_; }

  // The response the request delivered.
  platform::Task<Response> response() const {
    return detail::awaitInnerTask(task_, shouldAutomaticallyCancel_);
  }
  // response().result
  platform::Task<platform::Result<Value, PNError>> result() const { return resultOf(response()); }
  // The success value; throws the PNError of a failed result.
  platform::Task<Value> value() const { return valueOf(result()); }

  // Cancels the inner task, which cancels the download while it still waits.
  void cancel() const { task_.cancel(); }
  void resume() const { request_->resume(); }
  void suspend() const { request_->suspend(); }

 private:
  static platform::Task<platform::Result<Value, PNError>> resultOf(platform::Task<Response> r) {
    const Response response = co_await r;
    co_return response.result;
  }
  static platform::Task<Value> valueOf(platform::Task<platform::Result<Value, PNError>> r) {
    const platform::Result<Value, PNError> result = co_await r;
    if (result.isFailure()) throw result.error();
    co_return *result.success();
  }

  platform::Task<Response> task_;
  std::shared_ptr<DownloadRequest> request_;
  bool shouldAutomaticallyCancel_;
};

namespace detail {

template <class Value>
DownloadTask<Value> downloadTask(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling,
    std::function<void(std::function<void(const DownloadResponse<Value, PNError>&)>)> forResponse) {
  auto task = startInnerTask<DownloadResponse<Value, PNError>, DownloadRequest>(
      request, "downloadTask(automaticallyCancelling:forResponse:)", std::move(forResponse),
      [](DownloadRequest& r) { r.performCancel(nullptr); });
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
  return detail::downloadTask<Value>(
      request, automaticallyCancelling,
      [request, serializer = std::move(serializer)](
          std::function<void(const DownloadResponse<Value, PNError>&)> completion) {
        request->responseSerialized(request->underlyingQueue(), serializer, std::move(completion));
      });
}

inline DownloadTask<platform::URL> serializingDownloadedFileURL(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false) {
  return detail::downloadTask<platform::URL>(
      request, automaticallyCancelling,
      [request](std::function<void(const DownloadResponse<platform::URL, PNError>&)> completion) {
        request->responseURL(request->underlyingQueue(), std::move(completion));
      });
}

inline DownloadTask<Bytes> serializingData(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingDownload(request,
                             std::make_shared<const DataResponseSerializer>(
                                 std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                 std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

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

template <class T, class Decoder = platform::coding::JSONDecoder>
DownloadTask<T> serializingDecodable(
    const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    Decoder decoder = {},
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingDownload(request,
                             std::make_shared<const DecodableResponseSerializer<T>>(
                                 std::move(dataPreprocessor), std::move(decoder),
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

}  // namespace pneumatic
