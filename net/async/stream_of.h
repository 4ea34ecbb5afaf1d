// StreamOf<Element>: the one asynchronous sequence type that every stream of
// the HTTP library returns.
//
//   auto stream = streamingCURLDescriptions(request);
//   auto it = stream.makeAsyncIterator();
//   while (std::optional<std::string> text = co_await it.next()) { ... }
//
// A StreamOf is inert: each makeAsyncIterator() makes a new platform stream
// and runs the builder again, which registers that iterator's producers with
// the request. An iterator yields until a producer finishes it, or gives
// nothing once the awaiting task is cancelled. When the last copy of an
// iterator goes, the stream is finished from this side and onTermination
// runs once (on that thread); that is how a stream cancels its request when
// the consumer leaves the loop early.
//
// Iterator copies share one stream; only one of them may await next() at a
// time. Builders and onTermination may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/concurrency/async_stream.h"

namespace pneumatic {

template <class Element>
class StreamOf {
 public:
  using Continuation = typename platform::AsyncStream<Element>::Continuation;
  using Builder = std::function<void(Continuation)>;

  class Iterator {
   public:
    // Runs onDeinit when the last reference goes.
    class Token {
     public:
      explicit Token(std::function<void()> onDeinit) : onDeinit_(std::move(onDeinit)) {}
      Token(const Token&) = delete;
      Token& operator=(const Token&) = delete;
      ~Token() {
        if (onDeinit_) onDeinit_();
      }

     private:
      std::function<void()> onDeinit_;
    };

    // co_await: the next element, or nullopt once the stream has ended.
    auto next() const { return shared_->stream.next(); }

   private:
    friend class StreamOf;
    struct Shared {
      // Declared first: the token's closure finishes the stream before the
      // stream object itself goes.
      platform::AsyncStream<Element> stream;
      std::shared_ptr<Token> token;
    };
    explicit Iterator(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };

  StreamOf(platform::BufferingPolicy bufferingPolicy, std::function<void()> onTermination,
           Builder builder)
      : bufferingPolicy_(bufferingPolicy),
        onTermination_(std::move(onTermination)),
        builder_(std::move(builder)) {}

  platform::BufferingPolicy bufferingPolicy() const { return bufferingPolicy_; }

  Iterator makeAsyncIterator() const {
    auto box = std::make_shared<std::optional<Continuation>>();
    platform::AsyncStream<Element> stream(bufferingPolicy_, [&](Continuation continuation) {
      *box = continuation;
      if (builder_) builder_(std::move(continuation));
    });
    auto onDeinit = [box, onTermination = onTermination_] {
      if (*box) {
        (*box)->finish();
        box->reset();
      }
      if (onTermination) onTermination();
    };
    auto shared = std::make_shared<typename Iterator::Shared>(typename Iterator::Shared{
        std::move(stream), std::make_shared<typename Iterator::Token>(std::move(onDeinit))});
    return Iterator(std::move(shared));
  }

 private:
  platform::BufferingPolicy bufferingPolicy_;
  std::function<void()> onTermination_;
  Builder builder_;
};

}  // namespace pneumatic
