// A small reactive-streams layer: publishers hand values to subscribers as
// the subscribers ask for them (demand), through a subscription that either
// side may cancel.
//
//   auto cancellable = reactive::sink(
//       publishData(request, queue),
//       [](const reactive::Completion<reactive::Never>&) { ... },
//       [](const DataResponse<SharedBytes>& response) { ... });
//
// Only what the HTTP library's publishers use is here: Demand, Completion,
// Subscription, Subscriber, AnyCancellable, AnyPublisher, the sink subscriber
// and the operators map, compactMap, setFailureType and flatMap, plus the
// single-value publisher of a Result.
//
// Publishers are cheap values (they hold what they need to start work when
// subscribed); subscribers and subscriptions are shared objects. A publisher
// may call a subscriber from any thread, but never two calls at once for one
// subscription, and never after the completion. Subscribers may call request()
// and cancel() from any thread, also from inside their receive calls.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/foundation/result.h"

namespace pneumatic::reactive {

// The failure type of a publisher that cannot fail: no value of it exists.
struct Never {
  Never() = delete;
};

// How many more values a subscriber is ready for.
class Demand {
 public:
  static constexpr Demand none() { return Demand(0); }
  static constexpr Demand unlimited() { return Demand(kUnlimited); }
  static constexpr Demand max(std::size_t count) { return Demand(std::min(count, kUnlimited - 1)); }

  constexpr bool isUnlimited() const { return count_ == kUnlimited; }
  constexpr bool isNone() const { return count_ == 0; }
  // The count; meaningless when unlimited.
  constexpr std::size_t count() const { return count_; }

  // Saturating: anything plus unlimited is unlimited.
  constexpr Demand operator+(Demand other) const {
    if (isUnlimited() || other.isUnlimited()) return unlimited();
    const std::size_t room = kUnlimited - 1 - count_;
    return Demand(other.count_ > room ? kUnlimited - 1 : count_ + other.count_);
  }
  // One value delivered.
  constexpr Demand decremented() const {
    if (isUnlimited() || count_ == 0) return *this;
    return Demand(count_ - 1);
  }
  constexpr bool operator==(const Demand&) const = default;

 private:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  constexpr explicit Demand(std::size_t count) : count_(count) {}
  std::size_t count_;
};

// How a publisher ended: finished, or failed with an error.
template <class Failure>
class Completion {
 public:
  static Completion finished() { return Completion(); }
  static Completion failure(Failure error) { return Completion(std::move(error)); }

  bool isFinished() const { return !error_.has_value(); }
  const Failure* error() const { return error_ ? &*error_ : nullptr; }

 private:
  Completion() = default;
  explicit Completion(Failure error) : error_(std::move(error)) {}
  std::optional<Failure> error_;
};

template <>
class Completion<Never> {
 public:
  static Completion finished() { return Completion(); }
  bool isFinished() const { return true; }
  const Never* error() const { return nullptr; }
};

// Something that can be told to stop its work; cancel() may be called any
// number of times from any thread.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

// The link between one publisher and one subscriber.
class Subscription : public Cancellable {
 public:
  // Asks for `demand` more values (added to what is still outstanding).
  virtual void request(Demand demand) = 0;
};

// Receives, in order: one subscription, values (at most as many as it asked
// for), and at most one completion.
template <class Input, class Failure>
class Subscriber {
 public:
  using InputType = Input;
  using FailureType = Failure;

  virtual ~Subscriber() = default;
  virtual void receive(std::shared_ptr<Subscription> subscription) = 0;
  // Returns how many more values it wants in addition to the outstanding ones.
  virtual Demand receive(const Input& input) = 0;
  virtual void receive(const Completion<Failure>& completion) = 0;
};

template <class Output, class Failure>
using SubscriberRef = std::shared_ptr<Subscriber<Output, Failure>>;

// A publisher: a value with Output and Failure types whose receive(subscriber)
// attaches a subscriber (and hands it a subscription).
template <class P>
concept Publisher = requires(const P& publisher,
                             SubscriberRef<typename P::Output, typename P::Failure> subscriber) {
  typename P::Output;
  typename P::Failure;
  publisher.receive(subscriber);
};

template <Publisher P>
void subscribe(const P& publisher, SubscriberRef<typename P::Output, typename P::Failure> s) {
  publisher.receive(std::move(s));
}

// Cancels on destruction (or at cancel()). Move-only.
class AnyCancellable final : public Cancellable {
 public:
  AnyCancellable() = default;
  explicit AnyCancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  explicit AnyCancellable(std::shared_ptr<Cancellable> cancellable)
      : cancel_([cancellable = std::move(cancellable)] { cancellable->cancel(); }) {}
  AnyCancellable(AnyCancellable&& other) noexcept : cancel_(std::exchange(other.cancel_, {})) {}
  AnyCancellable& operator=(AnyCancellable&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, {});
    }
    return *this;
  }
  AnyCancellable(const AnyCancellable&) = delete;
  AnyCancellable& operator=(const AnyCancellable&) = delete;
  ~AnyCancellable() override { cancel(); }

  void cancel() override {
    if (auto run = std::exchange(cancel_, {})) run();
  }

 private:
  std::function<void()> cancel_;
};

// A publisher behind a type-erased front.
template <class O, class F>
class AnyPublisher {
 public:
  using Output = O;
  using Failure = F;

  template <Publisher P>
  requires(!std::same_as<std::remove_cvref_t<P>, AnyPublisher>) explicit AnyPublisher(P publisher)
      : receive_([publisher = std::move(publisher)](SubscriberRef<O, F> subscriber) {
          publisher.receive(std::move(subscriber));
        }) {}

  void receive(SubscriberRef<O, F> subscriber) const { receive_(std::move(subscriber)); }

 private:
  std::function<void(SubscriberRef<O, F>)> receive_;
};

template <Publisher P>
AnyPublisher<typename P::Output, typename P::Failure> eraseToAnyPublisher(P publisher) {
  return AnyPublisher<typename P::Output, typename P::Failure>(std::move(publisher));
}

// A subscriber that asks for every value at once and hands values and the
// completion to two closures, until cancelled. Thread-safe.
template <class Input, class Failure>
class Sink final : public Subscriber<Input, Failure>,
                   public Cancellable,
                   public std::enable_shared_from_this<Sink<Input, Failure>> {
 public:
  using ReceiveValue = std::function<void(const Input&)>;
  using ReceiveCompletion = std::function<void(const Completion<Failure>&)>;

  Sink(ReceiveCompletion receiveCompletion, ReceiveValue receiveValue)
      : receiveCompletion_(std::move(receiveCompletion)), receiveValue_(std::move(receiveValue)) {}

  void receive(std::shared_ptr<Subscription> subscription) override {
    {
      std::lock_guard lock(mutex_);
      if (!done_ && !subscription_) {
        subscription_ = subscription;
        subscription = nullptr;
      }
    }
    if (subscription) {
      subscription->cancel();  // a second subscription, or one after cancel()
      return;
    }
    std::shared_ptr<Subscription> current;
    {
      std::lock_guard lock(mutex_);
      current = subscription_;
    }
    if (current) current->request(Demand::unlimited());
  }

  Demand receive(const Input& input) override {
    ReceiveValue receiveValue;
    {
      std::lock_guard lock(mutex_);
      if (done_) return Demand::none();
      receiveValue = receiveValue_;
    }
    if (receiveValue) receiveValue(input);
    return Demand::none();
  }

  void receive(const Completion<Failure>& completion) override {
    ReceiveCompletion receiveCompletion;
    std::shared_ptr<Subscription> released;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      receiveCompletion = std::move(receiveCompletion_);
      released = std::move(subscription_);
      receiveValue_ = nullptr;
    }
    if (receiveCompletion) receiveCompletion(completion);
  }

  void cancel() override {
    std::shared_ptr<Subscription> subscription;
    ReceiveValue droppedValue;
    ReceiveCompletion droppedCompletion;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      subscription = std::move(subscription_);
      droppedValue = std::move(receiveValue_);
      droppedCompletion = std::move(receiveCompletion_);
    }
    if (subscription) subscription->cancel();
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::shared_ptr<Subscription> subscription_;
  ReceiveCompletion receiveCompletion_;
  ReceiveValue receiveValue_;
};

// Subscribes a Sink; the returned AnyCancellable cancels it when destroyed.
template <Publisher P>
[[nodiscard]] AnyCancellable sink(
    const P& publisher,
    std::function<void(const Completion<typename P::Failure>&)> receiveCompletion,
    std::function<void(const typename P::Output&)> receiveValue) {
  auto subscriber = std::make_shared<Sink<typename P::Output, typename P::Failure>>(
      std::move(receiveCompletion), std::move(receiveValue));
  publisher.receive(subscriber);
  return AnyCancellable(std::static_pointer_cast<Cancellable>(subscriber));
}

// The values only, for publishers that cannot fail.
template <Publisher P>
requires std::same_as<typename P::Failure, Never>
[[nodiscard]] AnyCancellable sink(const P& publisher,
                                  std::function<void(const typename P::Output&)> receiveValue) {
  return sink(publisher, nullptr, std::move(receiveValue));
}

namespace detail {

// Forwards the upstream subscription and completion unchanged, turning each
// value with a function.
template <class In, class Out, class Failure, class Transform>
class MapSubscriber final : public Subscriber<In, Failure> {
 public:
  MapSubscriber(SubscriberRef<Out, Failure> downstream, Transform transform)
      : downstream_(std::move(downstream)), transform_(std::move(transform)) {}

  void receive(std::shared_ptr<Subscription> subscription) override {
    downstream_->receive(std::move(subscription));
  }
  Demand receive(const In& input) override { return downstream_->receive(transform_(input)); }
  void receive(const Completion<Failure>& completion) override { downstream_->receive(completion); }

 private:
  SubscriberRef<Out, Failure> downstream_;
  Transform transform_;
};

// As MapSubscriber, dropping values that turn into nothing; each dropped value
// asks upstream for one more, so the downstream demand stays intact.
template <class In, class Out, class Failure, class Transform>
class CompactMapSubscriber final : public Subscriber<In, Failure> {
 public:
  CompactMapSubscriber(SubscriberRef<Out, Failure> downstream, Transform transform)
      : downstream_(std::move(downstream)), transform_(std::move(transform)) {}

  void receive(std::shared_ptr<Subscription> subscription) override {
    downstream_->receive(std::move(subscription));
  }
  Demand receive(const In& input) override {
    std::optional<Out> output = transform_(input);
    if (!output) return Demand::max(1);
    return downstream_->receive(*output);
  }
  void receive(const Completion<Failure>& completion) override { downstream_->receive(completion); }

 private:
  SubscriberRef<Out, Failure> downstream_;
  Transform transform_;
};

template <class Output, class NewFailure>
class SetFailureTypeSubscriber final : public Subscriber<Output, Never> {
 public:
  explicit SetFailureTypeSubscriber(SubscriberRef<Output, NewFailure> downstream)
      : downstream_(std::move(downstream)) {}

  void receive(std::shared_ptr<Subscription> subscription) override {
    downstream_->receive(std::move(subscription));
  }
  Demand receive(const Output& input) override { return downstream_->receive(input); }
  void receive(const Completion<Never>&) override {
    downstream_->receive(Completion<NewFailure>::finished());
  }

 private:
  SubscriberRef<Output, NewFailure> downstream_;
};

}  // namespace detail

template <Publisher Upstream, class Transform>
class Map {
 public:
  using Output =
      std::remove_cvref_t<std::invoke_result_t<const Transform&, const typename Upstream::Output&>>;
  using Failure = typename Upstream::Failure;

  Map(Upstream upstream, Transform transform)
      : upstream_(std::move(upstream)), transform_(std::move(transform)) {}

  void receive(SubscriberRef<Output, Failure> subscriber) const {
    upstream_.receive(std::make_shared<
                      detail::MapSubscriber<typename Upstream::Output, Output, Failure, Transform>>(
        std::move(subscriber), transform_));
  }

 private:
  Upstream upstream_;
  Transform transform_;
};

template <Publisher Upstream, class Transform>
Map<Upstream, Transform> map(Upstream upstream, Transform transform) {
  return Map<Upstream, Transform>(std::move(upstream), std::move(transform));
}

// Transform gives a std::optional; values that give nothing are dropped.
template <Publisher Upstream, class Transform>
class CompactMap {
  using Optional =
      std::remove_cvref_t<std::invoke_result_t<const Transform&, const typename Upstream::Output&>>;

 public:
  using Output = typename Optional::value_type;
  using Failure = typename Upstream::Failure;

  CompactMap(Upstream upstream, Transform transform)
      : upstream_(std::move(upstream)), transform_(std::move(transform)) {}

  void receive(SubscriberRef<Output, Failure> subscriber) const {
    upstream_.receive(
        std::make_shared<
            detail::CompactMapSubscriber<typename Upstream::Output, Output, Failure, Transform>>(
            std::move(subscriber), transform_));
  }

 private:
  Upstream upstream_;
  Transform transform_;
};

template <Publisher Upstream, class Transform>
CompactMap<Upstream, Transform> compactMap(Upstream upstream, Transform transform) {
  return CompactMap<Upstream, Transform>(std::move(upstream), std::move(transform));
}

// Gives a publisher that cannot fail the failure type of what it feeds into.
template <Publisher Upstream, class NewFailure>
requires std::same_as<typename Upstream::Failure, Never>
class SetFailureType {
 public:
  using Output = typename Upstream::Output;
  using Failure = NewFailure;

  explicit SetFailureType(Upstream upstream) : upstream_(std::move(upstream)) {}

  void receive(SubscriberRef<Output, Failure> subscriber) const {
    upstream_.receive(std::make_shared<detail::SetFailureTypeSubscriber<Output, NewFailure>>(
        std::move(subscriber)));
  }

 private:
  Upstream upstream_;
};

template <class NewFailure, Publisher Upstream>
SetFailureType<Upstream, NewFailure> setFailureType(Upstream upstream) {
  return SetFailureType<Upstream, NewFailure>(std::move(upstream));
}

// The one-value publisher of a Result: a success gives its value once asked
// for and finishes; a failure ends at once with its error.
template <class Value, class Error>
class ResultPublisher {
 public:
  using Output = Value;
  using Failure = Error;

  explicit ResultPublisher(platform::Result<Value, Error> result) : result_(std::move(result)) {}

  void receive(SubscriberRef<Output, Failure> subscriber) const {
    if constexpr (!std::is_same_v<Error, Never>) {
      if (result_.isFailure()) {
        subscriber->receive(std::make_shared<Empty>());
        subscriber->receive(Completion<Failure>::failure(result_.error()));
        return;
      }
    }
    subscriber->receive(std::make_shared<Single>(subscriber, *result_.success()));
  }

 private:
  class Empty final : public Subscription {
   public:
    void request(Demand) override {}
    void cancel() override {}
  };
  class Single final : public Subscription {
   public:
    Single(SubscriberRef<Output, Failure> subscriber, Value value)
        : subscriber_(std::move(subscriber)), value_(std::move(value)) {}
    void request(Demand demand) override {
      if (demand.isNone()) return;
      SubscriberRef<Output, Failure> subscriber;
      {
        std::lock_guard lock(mutex_);
        subscriber = std::move(subscriber_);
      }
      if (!subscriber) return;
      (void)subscriber->receive(value_);
      subscriber->receive(Completion<Failure>::finished());
    }
    void cancel() override {
      std::lock_guard lock(mutex_);
      subscriber_ = nullptr;
    }

   private:
    std::mutex mutex_;
    SubscriberRef<Output, Failure> subscriber_;
    Value value_;
  };

  platform::Result<Value, Error> result_;
};

namespace detail {

// The shared state of one flatMap subscription: the upstream subscriber, the
// downstream's subscription and the owner of every inner subscription.
// Values from the inner publishers queue here and go downstream as demand
// allows, one call at a time. A failure of upstream or of any inner publisher
// cancels the rest and ends downstream with it.
template <class In, class Out, class Failure, class Transform>
class FlatMapCore final
    : public Subscriber<In, Failure>,
      public Subscription,
      public std::enable_shared_from_this<FlatMapCore<In, Out, Failure, Transform>> {
 public:
  FlatMapCore(SubscriberRef<Out, Failure> downstream, Transform transform)
      : downstream_(std::move(downstream)), transform_(std::move(transform)) {}

  // From upstream.
  void receive(std::shared_ptr<Subscription> subscription) override {
    {
      std::lock_guard lock(mutex_);
      if (terminated_ || upstream_) {
        subscription->cancel();
        return;
      }
      upstream_ = subscription;
    }
    auto downstream = currentDownstream();
    if (downstream)
      downstream->receive(std::static_pointer_cast<Subscription>(this->shared_from_this()));
    subscription->request(Demand::unlimited());
  }

  Demand receive(const In& input) override {
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return Demand::none();
      ++activeInners_;
    }
    auto inner = transform_(input);
    inner.receive(std::make_shared<InnerSubscriber>(this->shared_from_this()));
    return Demand::none();
  }

  void receive(const Completion<Failure>& completion) override {
    if (const Failure* error = completion.error()) {
      fail(*error);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      upstreamFinished_ = true;
      upstream_ = nullptr;
    }
    drain();
  }

  // From downstream.
  void request(Demand demand) override {
    {
      std::lock_guard lock(mutex_);
      demand_ = demand_ + demand;
    }
    drain();
  }

  void cancel() override {
    std::shared_ptr<Subscription> upstream;
    std::vector<std::shared_ptr<Subscription>> inners;
    SubscriberRef<Out, Failure> downstream;
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return;
      terminated_ = true;
      buffer_.clear();
      upstream = std::move(upstream_);
      inners = std::move(innerSubscriptions_);
      if (!draining_) downstream = std::move(downstream_);
    }
    if (upstream) upstream->cancel();
    for (const auto& inner : inners) inner->cancel();
  }

 private:
  class InnerSubscriber final : public Subscriber<Out, Failure> {
   public:
    explicit InnerSubscriber(std::shared_ptr<FlatMapCore> core) : core_(std::move(core)) {}
    void receive(std::shared_ptr<Subscription> subscription) override {
      if (core_->addInner(subscription)) subscription->request(Demand::unlimited());
    }
    Demand receive(const Out& output) override {
      core_->push(output);
      return Demand::none();
    }
    void receive(const Completion<Failure>& completion) override {
      if (const Failure* error = completion.error()) {
        core_->fail(*error);
      } else {
        core_->innerFinished();
      }
    }

   private:
    std::shared_ptr<FlatMapCore> core_;
  };

  SubscriberRef<Out, Failure> currentDownstream() {
    std::lock_guard lock(mutex_);
    return downstream_;
  }

  bool addInner(const std::shared_ptr<Subscription>& subscription) {
    {
      std::lock_guard lock(mutex_);
      if (!terminated_) {
        innerSubscriptions_.push_back(subscription);
        return true;
      }
    }
    subscription->cancel();
    return false;
  }

  void push(const Out& output) {
    {
      std::lock_guard lock(mutex_);
      if (terminated_) return;
      buffer_.push_back(output);
    }
    drain();
  }

  void innerFinished() {
    {
      std::lock_guard lock(mutex_);
      --activeInners_;
    }
    drain();
  }

  void fail(const Failure& error) {
    std::shared_ptr<Subscription> upstream;
    std::vector<std::shared_ptr<Subscription>> inners;
    {
      std::lock_guard lock(mutex_);
      if (terminated_ || pendingCompletion_) return;
      pendingCompletion_.emplace(Completion<Failure>::failure(error));
      buffer_.clear();
      upstream = std::move(upstream_);
      inners = std::move(innerSubscriptions_);
    }
    if (upstream) upstream->cancel();
    for (const auto& inner : inners) inner->cancel();
    drain();
  }

  // Delivers what the demand allows, then the completion once due. One
  // thread drains at a time; a drain asked for meanwhile runs in its loop.
  void drain() {
    std::unique_lock lock(mutex_);
    if (draining_) {
      drainAgain_ = true;
      return;
    }
    draining_ = true;
    do {
      drainAgain_ = false;
      while (!terminated_ && !buffer_.empty() && !demand_.isNone() && downstream_) {
        Out next = std::move(buffer_.front());
        buffer_.pop_front();
        demand_ = demand_.decremented();
        const auto downstream = downstream_;
        lock.unlock();
        const Demand more = downstream->receive(next);
        lock.lock();
        demand_ = demand_ + more;
      }
      if (!terminated_ && !pendingCompletion_ && upstreamFinished_ && activeInners_ == 0 &&
          buffer_.empty()) {
        pendingCompletion_.emplace(Completion<Failure>::finished());
      }
      if (!terminated_ && pendingCompletion_ && buffer_.empty() && downstream_) {
        terminated_ = true;
        const auto downstream = std::move(downstream_);
        const Completion<Failure> completion = *pendingCompletion_;
        innerSubscriptions_.clear();
        upstream_ = nullptr;
        lock.unlock();
        downstream->receive(completion);
        lock.lock();
      }
    } while (drainAgain_);
    draining_ = false;
    if (terminated_) {
      // Breaks the cycles with the inner subscribers once nothing can follow.
      innerSubscriptions_.clear();
      auto released = std::move(downstream_);
      lock.unlock();
    }
  }

  std::mutex mutex_;
  SubscriberRef<Out, Failure> downstream_;
  Transform transform_;
  std::shared_ptr<Subscription> upstream_;
  std::vector<std::shared_ptr<Subscription>> innerSubscriptions_;
  std::deque<Out> buffer_;
  Demand demand_ = Demand::none();
  std::size_t activeInners_ = 0;
  bool upstreamFinished_ = false;
  bool terminated_ = false;
  bool draining_ = false;
  bool drainAgain_ = false;
  std::optional<Completion<Failure>> pendingCompletion_;
};

}  // namespace detail

// Turns every upstream value into a publisher (as many at once as arrive) and
// merges what they publish. Inner publishers have the upstream's failure type.
template <Publisher Upstream, class Transform>
class FlatMap {
  using Inner =
      std::remove_cvref_t<std::invoke_result_t<const Transform&, const typename Upstream::Output&>>;

 public:
  using Output = typename Inner::Output;
  using Failure = typename Upstream::Failure;
  static_assert(std::is_same_v<typename Inner::Failure, Failure>,
                "flatMap: the inner publishers must fail like the upstream");

  FlatMap(Upstream upstream, Transform transform)
      : upstream_(std::move(upstream)), transform_(std::move(transform)) {}

  void receive(SubscriberRef<Output, Failure> subscriber) const {
    upstream_.receive(std::make_shared<
                      detail::FlatMapCore<typename Upstream::Output, Output, Failure, Transform>>(
        std::move(subscriber), transform_));
  }

 private:
  Upstream upstream_;
  Transform transform_;
};

template <Publisher Upstream, class Transform>
FlatMap<Upstream, Transform> flatMap(Upstream upstream, Transform transform) {
  return FlatMap<Upstream, Transform>(std::move(upstream), std::move(transform));
}

}  // namespace pneumatic::reactive
