/*
 * Answers a proposed redirect according to a fixed Behavior: pass the request on, refuse it, or
 * ask a closure. The factories wrap a Behavior in a handler, and willRedirect() switches on its
 * kind and calls the completion once on whichever path it takes.
 */
#include "net/features/redirector.h"

#include "platform/runtime/no_destructor.h"

namespace pneumatic {

Redirector::Behavior Redirector::Behavior::modify(ModifyClosure closure) {
  // An empty closure still gets a non-null shared_ptr around it, which is why willRedirect() tests
  // both the pointer and the function inside.
  return Behavior(Kind::modify, std::make_shared<const ModifyClosure>(std::move(closure)));
}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<Redirector>& Redirector::follow() {
  static const platform::NoDestructor<std::shared_ptr<Redirector>> handler(
      std::make_shared<Redirector>(Behavior::follow()));
  return handler.get();
}

const std::shared_ptr<Redirector>& Redirector::doNotFollow() {
  static const platform::NoDestructor<std::shared_ptr<Redirector>> handler(
      std::make_shared<Redirector>(Behavior::doNotFollow()));
  return handler.get();
}

std::shared_ptr<Redirector> Redirector::modify(ModifyClosure closure) {
  return std::make_shared<Redirector>(Behavior::modify(std::move(closure)));
}

void Redirector::willRedirect(const std::shared_ptr<platform::URLSessionTask>& task,
                              platform::URLRequest request,
                              const std::shared_ptr<const platform::HTTPURLResponse>& response,
                              std::function<void(std::optional<platform::URLRequest>)> completion) {
  switch (behavior_.kind()) {
    case Behavior::Kind::follow:
      completion(std::move(request));
      return;
    case Behavior::Kind::doNotFollow:
      completion(std::nullopt);
      return;
    case Behavior::Kind::modify: {
      const auto& closure = behavior_.closure();
      std::optional<platform::URLRequest> answer;
      // The closure only reads the request, so returning none drops the proposal. Without a
      // callable closure `answer` stays empty, which also stops at the redirect response.
      if (closure && *closure) answer = (*closure)(task, request, response);
      completion(std::move(answer));
      return;
    }
  }
  // Reached only if the kind is none of the enumerators; the completion must still be called, or
  // the task would wait for an answer.
  completion(std::move(request));
}

}  // namespace pneumatic
