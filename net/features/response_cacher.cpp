/*
 * Answers whether a proposed response is cached by switching on the stored behaviour, and calls
 * the completion before returning. The two handlers without a closure are built once, on first
 * use, and handed out by reference, while modify() builds a new handler at each call.
 */
#include "net/features/response_cacher.h"

#include "platform/runtime/no_destructor.h"

namespace pneumatic {

ResponseCacher::Behavior ResponseCacher::Behavior::modify(ModifyClosure closure) {
  return Behavior(Kind::modify, std::make_shared<const ModifyClosure>(std::move(closure)));
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<ResponseCacher>& ResponseCacher::cache() {
  static const platform::NoDestructor<std::shared_ptr<ResponseCacher>> handler(
      std::make_shared<ResponseCacher>(Behavior::cache()));
  return handler.get();
}

const std::shared_ptr<ResponseCacher>& ResponseCacher::doNotCache() {
  static const platform::NoDestructor<std::shared_ptr<ResponseCacher>> handler(
      std::make_shared<ResponseCacher>(Behavior::doNotCache()));
  return handler.get();
}

std::shared_ptr<ResponseCacher> ResponseCacher::modify(ModifyClosure closure) {
  return std::make_shared<ResponseCacher>(Behavior::modify(std::move(closure)));
}

void ResponseCacher::willCacheResponse(
    const std::shared_ptr<platform::URLSessionDataTask>& task, platform::CachedURLResponse response,
    std::function<void(std::optional<platform::CachedURLResponse>)> completion) {
  switch (behavior_.kind()) {
    case Behavior::Kind::cache:
      completion(std::move(response));
      return;
    case Behavior::Kind::doNotCache:
      completion(std::nullopt);
      return;
    case Behavior::Kind::modify: {
      const auto& closure = behavior_.closure();
      std::optional<platform::CachedURLResponse> answer;
      // Both tests are needed: modify() wraps even an empty std::function in a non-null pointer,
      // and calling an empty function would throw std::bad_function_call. When either test fails,
      // the answer stays none and the completion still runs.
      if (closure && *closure) answer = (*closure)(task, response);
      completion(std::move(answer));
      return;
    }
  }
  completion(std::move(response));
}

}  // namespace pneumatic
