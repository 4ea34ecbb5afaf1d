// The errors that the concurrency layer itself raises.
#pragma once

#include <exception>
#include <string>

namespace platform {

// Thrown by checkCancellation() in a cancelled task, and the natural error for
// a cancellation handler to resume a waiting continuation with.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "CancellationError: the task was cancelled"; }
};

// Raised in the task that awaited a checked continuation when every copy of
// that continuation was destroyed without being resumed. It carries the
// continuation's name, so the forgotten completion path can be found.
class ContinuationLeakedError : public std::exception {
 public:
  explicit ContinuationLeakedError(std::string continuationName)
      : name_(std::move(continuationName)),
        what_("ContinuationLeakedError: the continuation of " + name_ +
              " was destroyed without being resumed") {}

  const std::string& continuationName() const noexcept { return name_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  std::string name_;
  std::string what_;
};

}  // namespace platform
