// The response records every response handler receives: what was sent, what
// came back, how long it took, and the outcome of serialization.
//
// Plain values, copied freely; the platform objects inside are shared and
// immutable. Transformations keep every field but the result.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "net/core/pn_error.h"
#include "net/core/response_description.h"
#include "net/core/shared_bytes.h"
#include "platform/foundation/result.h"

namespace pneumatic {

namespace detail {
// Looks at the success value only after isSuccess(), and leaves the text of either side to
// describeValue(), so a success holding 5 reads "success(5)".
template <class T, class E>
std::string resultDescription(const platform::Result<T, E>& result) {
  if (result.isSuccess()) return "success(" + describeValue(*result.success()) + ")";
  return "failure(" + describeValue(result.error()) + ")";
}
// The error type widens to platform::Error because the outcome may be the old failure or whatever
// the transform throws. A failure skips the transform and is only wrapped.
template <class T, class E, class F>
auto tryMapResult(const platform::Result<T, E>& result, F&& transform)
    -> platform::Result<std::invoke_result_t<F, const T&>, platform::Error> {
  using U = std::invoke_result_t<F, const T&>;
  if (result.isFailure()) return platform::failure(platform::Error(result.error()));
  try {
    return platform::success(U(transform(*result.success())));
  } catch (...) {
    // Must be called inside the handler, where the exception is still current.
    return platform::failure(platform::Error::fromCurrentException());
  }
}
// Here the success passes through untouched and the transform sees only an error. Its returned
// error and its thrown one both end up as the new failure, so a throw never leaves this function.
template <class T, class E, class F>
platform::Result<T, platform::Error> tryMapErrorResult(const platform::Result<T, E>& result,
                                                       F&& transform) {
  if (result.isSuccess()) return platform::success(T(*result.success()));
  try {
    return platform::failure(platform::Error(transform(result.error())));
  } catch (...) {
    return platform::failure(platform::Error::fromCurrentException());
  }
}
// Unlike tryMapResult() this catches nothing: an exception from the transform reaches the caller.
// In return the failure keeps its exact type E, which has to be copyable.
template <class T, class E, class F>
auto mapResult(const platform::Result<T, E>& result, F&& transform)
    -> platform::Result<std::invoke_result_t<F, const T&>, E> {
  using U = std::invoke_result_t<F, const T&>;
  if (result.isFailure()) return platform::failure(E(result.error()));
  return platform::success(U(transform(*result.success())));
}
// The mirror of mapResult(): the success is copied unchanged, so T has to be copyable, and the
// transform's return type becomes the new failure type.
template <class T, class E, class F>
auto mapErrorResult(const platform::Result<T, E>& result, F&& transform)
    -> platform::Result<T, std::invoke_result_t<F, const E&>> {
  using G = std::invoke_result_t<F, const E&>;
  if (result.isSuccess()) return platform::success(T(*result.success()));
  return platform::failure(G(transform(result.error())));
}
}  // namespace detail

// An aggregate whose mapping methods leave the record as it is and return a new one, built by
// with() around the mapped result. The value or error type may change on the way, while the facts
// about the exchange are carried over.
template <class Success, class Failure = PNError>
struct DataResponse {
  // When empty, the debug text shrinks to the missing request and the result.
  std::optional<platform::URLRequest> request;
  // Null when there is no response; the debug text then leaves out the body too, even if data is
  // set.
  std::shared_ptr<const platform::HTTPURLResponse> response;
  // The body as received, shared with the request (never a copy).
  SharedBytes data;
  std::optional<platform::URLSessionTaskMetrics> metrics;
  // In seconds, which is how the debug text prints it.
  double serializationDuration = 0;
  platform::Result<Success, Failure> result;

  // A pointer, not a copy, so test it or the result before use.
  const Success* value() const { return result.success(); }
  const Failure* error() const { return result.failure(); }

  // For transforms that do not throw; a DataResponse<int> mapped to text becomes
  // DataResponse<std::string> with the same failure type.
  template <class F>
  auto map(F&& transform) const {
    return with(detail::mapResult(result, std::forward<F>(transform)));
  }
  // Use this when the transform may throw; the failure type becomes platform::Error even if
  // nothing is thrown.
  template <class F>
  auto tryMap(F&& transform) const {
    return with(detail::tryMapResult(result, std::forward<F>(transform)));
  }
  template <class F>
  auto mapError(F&& transform) const {
    return with(detail::mapErrorResult(result, std::forward<F>(transform)));
  }
  // As with tryMap() the failure type becomes platform::Error, and an error thrown by the
  // transform replaces the one it was given.
  template <class F>
  auto tryMapError(F&& transform) const {
    return with(detail::tryMapErrorResult(result, std::forward<F>(transform)));
  }

  // The result alone: "success(...)" or "failure(...)".
  std::string description() const { return detail::resultDescription(result); }
  std::string debugDescription() const {
    return dataResponseDebugDescription(request, response, data, metrics, serializationDuration,
                                        description());
  }

 private:
  // T and E are deduced from the mapped result. The initialisers follow the order in which the
  // fields are declared, so a field added to the record has to be added here at the same position.
  template <class T, class E>
  DataResponse<T, E> with(platform::Result<T, E> newResult) const {
    return DataResponse<T, E>{
        request, response, data, metrics, serializationDuration, std::move(newResult)};
  }
};

// The counterpart for bodies that go to a file: it carries a file URL and resume data where
// DataResponse carries bytes. Mapping follows the same rules, through the same detail functions
// and its own with().
template <class Success, class Failure = PNError>
struct DownloadResponse {
  std::optional<platform::URLRequest> request;
  std::shared_ptr<const platform::HTTPURLResponse> response;
  std::optional<platform::URL> fileURL;
  // Only the size of these bytes appears in the debug text.
  std::optional<Bytes> resumeData;
  std::optional<platform::URLSessionTaskMetrics> metrics;
  double serializationDuration = 0;
  platform::Result<Success, Failure> result;

  const Success* value() const { return result.success(); }
  const Failure* error() const { return result.failure(); }

  template <class F>
  auto map(F&& transform) const {
    return with(detail::mapResult(result, std::forward<F>(transform)));
  }
  // Catches what the transform throws, whereas map() lets it through to the caller.
  template <class F>
  auto tryMap(F&& transform) const {
    return with(detail::tryMapResult(result, std::forward<F>(transform)));
  }
  template <class F>
  auto mapError(F&& transform) const {
    return with(detail::mapErrorResult(result, std::forward<F>(transform)));
  }
  // Leaves a success as it is, but still widens the failure type to platform::Error.
  template <class F>
  auto tryMapError(F&& transform) const {
    return with(detail::tryMapErrorResult(result, std::forward<F>(transform)));
  }

  std::string description() const { return detail::resultDescription(result); }
  std::string debugDescription() const {
    return downloadResponseDebugDescription(request, response, fileURL, resumeData, metrics,
                                            serializationDuration, description());
  }

 private:
  // Positional like its twin in DataResponse: the list must match the declaration order of the
  // fields above.
  template <class T, class E>
  DownloadResponse<T, E> with(platform::Result<T, E> newResult) const {
    return DownloadResponse<T, E>{request,
                                  response,
                                  fileURL,
                                  resumeData,
                                  metrics,
                                  serializationDuration,
                                  std::move(newResult)};
  }
};

}  // namespace pneumatic
