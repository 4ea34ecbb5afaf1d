// Redirector: the ready-made RedirectHandler. Its behaviour follows the
// proposed redirect, refuses it (the task completes with the redirect
// response itself), or hands it to a closure that returns the request to
// follow instead, or none to stop.
//
// An immutable value: copies share the closure, and one object may answer
// for many tasks on any thread at once. willRedirect() answers before it
// returns, on the calling thread (the session delegate's queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/features/redirect_handler.h"

namespace pneumatic {

class Redirector final : public RedirectHandler {
 public:
  // Returns the request to follow, or none to stop at the redirect response.
  using ModifyClosure = std::function<std::optional<platform::URLRequest>(
      const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLRequest& request,
      const std::shared_ptr<const platform::HTTPURLResponse>& response)>;

  // follow, doNotFollow, or modify with its closure.
  class Behavior final {
   public:
    enum class Kind { follow, doNotFollow, modify };

    static Behavior follow() { return Behavior(Kind::follow, nullptr); }
    static Behavior doNotFollow() { return Behavior(Kind::doNotFollow, nullptr); }
    // A null closure answers none, as one that always returns none would.
    static Behavior modify(ModifyClosure closure);

    Kind kind() const { return kind_; }
    // The closure of `modify`; null for the other kinds.
    const std::shared_ptr<const ModifyClosure>& closure() const { return closure_; }

   private:
    Behavior(Kind kind, std::shared_ptr<const ModifyClosure> closure)
        : kind_(kind), closure_(std::move(closure)) {}
    Kind kind_;
    std::shared_ptr<const ModifyClosure> closure_;
  };

  explicit Redirector(Behavior behavior) : behavior_(std::move(behavior)) {}

  const Behavior& behavior() const { return behavior_; }

  // Ready-made handlers, shared by every caller.
  static const std::shared_ptr<Redirector>& follow();
  static const std::shared_ptr<Redirector>& doNotFollow();
  static std::shared_ptr<Redirector> modify(ModifyClosure closure);

  void willRedirect(const std::shared_ptr<platform::URLSessionTask>& task,
                    platform::URLRequest request,
                    const std::shared_ptr<const platform::HTTPURLResponse>& response,
                    std::function<void(std::optional<platform::URLRequest>)> completion) override;

 private:
  const Behavior behavior_;  // const: the shared constants cannot be reassigned
};

}  // namespace pneumatic
