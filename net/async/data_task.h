// DataTask<Value>: a DataRequest's serialized response as something a
// coroutine awaits.
//
//   auto task = serializingDecodable<Reply>(session->request(url));
//   Reply reply = co_await task.value();  // throws the PNError of a failure
//
// Making a task value starts an independent inner task at once (on the
// global queue). That task registers the response handler on the request,
// waits for its completion and keeps the response, so any number of
// awaiters, now or later, share one serializer run and see the same
// response. The inner task reacts to its own cancellation by cancelling the
// request, and the request then answers with its cancellation failure, so
// an awaiter never hangs on a cancelled request. cancel() cancels the inner
// task (and so the request, until the response has arrived). With
// shouldAutomaticallyCancel, cancelling a coroutine that awaits response(),
// result() or value() cancels the inner task too; without it, the awaiter's
// cancellation changes nothing.
//
// Task values are immutable copies of one shared inner task and request; any
// thread may use them. The awaitables may be awaited from any coroutine (or
// waited for with get() outside one).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "net/requests/data_request.h"
#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/continuation.h"
#include "platform/concurrency/queue_hop.h"
#include "platform/concurrency/task.h"

namespace pneumatic {

namespace detail {

// The awaiting side shared by data and download tasks.
template <class Response>
platform::Task<Response> awaitInnerTask(platform::Task<Response> task, bool automaticallyCancel) {
  if (!automaticallyCancel) co_return co_await task;
  // Named, not temporaries of the co_await's full-expression: g++ 12 may
  // destroy such temporaries twice.
  auto operation = [task] { return task; };
  auto onCancel = [task] { task.cancel(); };
  const auto guarded =
      platform::withTaskCancellationHandler(std::move(operation), std::move(onCancel));
  co_return co_await guarded;
}

// Starts the inner task: it registers the handler through `forResponse` (from
// inside the task, after the factory returned) and waits for the response,
// cancelling the request through `cancelRequest` when it is cancelled itself.
template <class Response, class RequestT>
platform::Task<Response> startInnerTask(
    std::shared_ptr<RequestT> request, std::string continuationName,
    std::function<void(std::function<void(const Response&)>)> forResponse,
    std::function<void(RequestT&)> cancelRequest) {
  return platform::detached(
      nullptr,
      [request = std::move(request), name = std::move(continuationName),
       forResponse = std::move(forResponse),
       cancelRequest = std::move(cancelRequest)]() -> platform::Task<Response> {
        auto wait = [&]() {
          return platform::withCheckedContinuation<Response>(
              name, [&](platform::CheckedContinuation<Response> continuation) {
                forResponse(
                    [continuation](const Response& response) { continuation.resume(response); });
              });
        };
        auto onCancel = [&] { cancelRequest(*request); };
        const auto guarded =
            platform::withTaskCancellationHandler(std::move(wait), std::move(onCancel));
        co_return co_await guarded;
      });
}

}  // namespace detail

namespace detail {

// The awaiting side of a request's inner task, shared by DataTask and
// DownloadTask: it keeps the request, the inner task and the cancellation
// choice, and turns the response into its result or value. Immutable; any
// thread may use it.
template <class RequestT, class ResponseT, class Value>
class RequestTask {
 public:
  using Response = ResponseT;

  const std::shared_ptr<RequestT>& request() const { return request_; }
  const platform::Task<Response>& task() const { return task_; }
  bool shouldAutomaticallyCancel() const { return shouldAutomaticallyCancel_; }

  // The response the request delivered.
  platform::Task<Response> response() const {
    return awaitInnerTask(task_, shouldAutomaticallyCancel_);
  }
  // response().result
  platform::Task<platform::Result<Value, PNError>> result() const { return resultOf(response()); }
  // The success value; throws the PNError of a failed result.
  platform::Task<Value> value() const { return valueOf(result()); }

  // Cancels the inner task, which cancels the request while it still waits.
  void cancel() const { task_.cancel(); }
  void resume() const { request_->resume(); }
  void suspend() const { request_->suspend(); }

 protected:
  RequestTask(std::shared_ptr<RequestT> request, platform::Task<Response> task,
              bool shouldAutomaticallyCancel)
      : request_(std::move(request)),
        task_(std::move(task)),
        shouldAutomaticallyCancel_(shouldAutomaticallyCancel) {}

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

  std::shared_ptr<RequestT> request_;
  platform::Task<Response> task_;
  bool shouldAutomaticallyCancel_;
};

}  // namespace detail

template <class Value>
class DataTask : public detail::RequestTask<DataRequest, DataResponse<Value, PNError>, Value> {
  using Base = detail::RequestTask<DataRequest, DataResponse<Value, PNError>, Value>;

 public:
  using typename Base::Response;

  DataTask(std::shared_ptr<DataRequest> request, platform::Task<Response> task,
           bool shouldAutomaticallyCancel)
      : Base(std::move(request), std::move(task), shouldAutomaticallyCancel) {}
};

namespace detail {

template <class Value>
DataTask<Value> dataTask(
    const std::shared_ptr<DataRequest>& request, bool automaticallyCancelling,
    std::function<void(std::function<void(const DataResponse<Value, PNError>&)>)> forResponse) {
  auto task = startInnerTask<DataResponse<Value, PNError>, DataRequest>(
      request, "dataTask(automaticallyCancelling:forResponse:)", std::move(forResponse),
      [](DataRequest& r) { r.cancel(); });
  return DataTask<Value>(request, std::move(task), automaticallyCancelling);
}

}  // namespace detail

// Factories. Each registers its handler from inside the new inner task, with
// the request's underlying queue as the completion queue.

// Any data serializer (an object with SerializedObject and serialize(...)).
template <class Serializer>
DataTask<typename std::remove_const_t<Serializer>::SerializedObject> serializingResponse(
    const std::shared_ptr<DataRequest>& request, std::shared_ptr<Serializer> serializer,
    bool automaticallyCancelling = false) {
  using Value = typename std::remove_const_t<Serializer>::SerializedObject;
  return detail::dataTask<Value>(
      request, automaticallyCancelling,
      [request, serializer = std::move(serializer)](
          std::function<void(const DataResponse<Value, PNError>&)> completion) {
        request->responseSerialized(request->underlyingQueue(), serializer, std::move(completion));
      });
}

inline DataTask<SharedBytes> serializingData(
    const std::shared_ptr<DataRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingResponse(request,
                             std::make_shared<const DataResponseSerializer>(
                                 std::move(dataPreprocessor), std::move(emptyResponseCodes),
                                 std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

inline DataTask<std::string> serializingString(
    const std::shared_ptr<DataRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    std::optional<StringEncoding> encoding = std::nullopt,
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingResponse(request,
                             std::make_shared<const StringResponseSerializer>(
                                 std::move(dataPreprocessor), encoding,
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

template <class T, class Decoder = platform::coding::JSONDecoder>
DataTask<T> serializingDecodable(
    const std::shared_ptr<DataRequest>& request, bool automaticallyCancelling = false,
    std::shared_ptr<const DataPreprocessor> dataPreprocessor =
        ResponseSerializer::defaultDataPreprocessor(),
    Decoder decoder = {},
    std::set<int> emptyResponseCodes = ResponseSerializer::defaultEmptyResponseCodes(),
    std::set<HTTPMethod> emptyRequestMethods = ResponseSerializer::defaultEmptyRequestMethods()) {
  return serializingResponse(request,
                             std::make_shared<const DecodableResponseSerializer<T>>(
                                 std::move(dataPreprocessor), std::move(decoder),
                                 std::move(emptyResponseCodes), std::move(emptyRequestMethods)),
                             automaticallyCancelling);
}

}  // namespace pneumatic
