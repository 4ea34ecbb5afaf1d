// Runs a function when a scope ends, however it ends. A failed ASSERT returns
// from the test at once: work that still runs on another thread or queue with
// the test's locals must be released, cancelled or drained before they go.
// Header only; a test needs no library for it.
#pragma once

#include <utility>

namespace pexamo::test {

template <class Function>
class AtScopeExit final {
 public:
  explicit AtScopeExit(Function function) : function_(std::move(function)) {}
  ~AtScopeExit() { function_(); }
  AtScopeExit(const AtScopeExit&) = delete;
  AtScopeExit& operator=(const AtScopeExit&) = delete;

 private:
  Function function_;
};

}  // namespace pexamo::test
