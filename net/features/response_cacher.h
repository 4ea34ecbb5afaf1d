// ResponseCacher: the ready-made CachedResponseHandler. Its behaviour stores
// the response the session proposes, stores nothing, or hands the proposal
// to a closure that returns the response to store, or none to store nothing.
//
// An immutable value: copies share the closure, and one object may answer
// for many tasks on any thread at once. willCacheResponse() answers before
// it returns, on the calling thread (the session delegate's queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/features/cached_response_handler.h"

namespace pneumatic {

class ResponseCacher final : public CachedResponseHandler {
 public:
  // Returns the response to store, or none to store nothing.
  using ModifyClosure = std::function<std::optional<platform::CachedURLResponse>(
      const std::shared_ptr<platform::URLSessionDataTask>& task,
      const platform::CachedURLResponse& response)>;

  // cache, doNotCache, or modify with its closure.
  class Behavior final {
   public:
    enum class Kind { cache, doNotCache, modify };

    static Behavior cache() { return Behavior(Kind::cache, nullptr); }
    static Behavior doNotCache() { return Behavior(Kind::doNotCache, nullptr); }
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

  explicit ResponseCacher(Behavior behavior) : behavior_(std::move(behavior)) {}

  const Behavior& behavior() const { return behavior_; }

  // Ready-made handlers; the two without a closure are shared constants.
  static const std::shared_ptr<ResponseCacher>& cache();
  static const std::shared_ptr<ResponseCacher>& doNotCache();
  static std::shared_ptr<ResponseCacher> modify(ModifyClosure closure);

  void willCacheResponse(
      const std::shared_ptr<platform::URLSessionDataTask>& task,
      platform::CachedURLResponse response,
      std::function<void(std::optional<platform::CachedURLResponse>)> completion) override;

 private:
  const Behavior behavior_;  // const: the shared constants cannot be reassigned
};

}  // namespace pneumatic
