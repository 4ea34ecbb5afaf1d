// The answer of a request retrier: retry now, retry after a delay, or do not
// retry (keeping the request's error, or ending with another one).
//
// A plain value, copied freely between threads.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace pneumatic {

class RetryResult final {
 public:
  enum class Kind { retry, retryWithDelay, doNotRetry, doNotRetryWithError };

  static RetryResult retry() { return RetryResult(Kind::retry, 0, std::nullopt); }
  // `seconds` is the delay before the request is sent again.
  static RetryResult retryWithDelay(double seconds) {
    return RetryResult(Kind::retryWithDelay, seconds, std::nullopt);
  }
  static RetryResult doNotRetry() { return RetryResult(Kind::doNotRetry, 0, std::nullopt); }
  static RetryResult doNotRetryWithError(platform::Error error) {
    return RetryResult(Kind::doNotRetryWithError, 0, std::move(error));
  }

  Kind kind() const { return kind_; }
  // The delay of retryWithDelay; none for the other cases.
  std::optional<double> delay() const {
    return kind_ == Kind::retryWithDelay ? std::optional<double>(delay_) : std::nullopt;
  }
  // The error of doNotRetryWithError; none for the other cases.
  const std::optional<platform::Error>& error() const { return error_; }
  // True for retry and retryWithDelay.
  bool retryRequired() const { return kind_ == Kind::retry || kind_ == Kind::retryWithDelay; }

  // "retry", "retryWithDelay(1.5)", "doNotRetry", "doNotRetryWithError(...)".
  std::string description() const;

 private:
  RetryResult(Kind kind, double delay, std::optional<platform::Error> error)
      : kind_(kind), delay_(delay), error_(std::move(error)) {}

  Kind kind_;
  double delay_;
  std::optional<platform::Error> error_;
};

}  // namespace pneumatic
