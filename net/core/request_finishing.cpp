// Request: from the end of an attempt to the finished request: validators,
// retry decisions, finishing once, the serializer queue and cleanup; and the
// texts a request gives of itself.
#include <limits>

#include "net/async/event_monitor.h"
#include "net/core/curl_command.h"
#include "net/core/fatal.h"
#include "net/core/request.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

void Request::didCompleteTask(const TaskRef& task, std::optional<PNError> error) {
  underlyingQueue_->preconditionOnQueue();
  // A stored error (cancellation, an early failure) wins over the task's own.
  mutableState_.write([&](MutableState& s) {
    if (!s.error) s.error = error;
  });
  const auto validators = validators_.read();
  for (const auto& validator : validators) validator();
  withEventMonitor(
      [&](EventMonitor& m) { m.requestDidCompleteTaskWithError(shared_from_this(), task, error); });
  retryOrFinish(this->error());
}

void Request::retryOrFinish(std::optional<PNError> error) {
  underlyingQueue_->preconditionOnQueue();
  const auto session = delegate();
  if (state() == State::cancelled || !error || !session) {
    finish();
    return;
  }
  session->retryResult(shared_from_this(), *error, [self = shared_from_this()](RetryResult result) {
    switch (result.kind()) {
      case RetryResult::Kind::retry:
      case RetryResult::Kind::retryWithDelay:
        if (const auto session = self->delegate()) {
          session->retryRequest(self, result.delay());
        } else {
          self->finish();
        }
        return;
      case RetryResult::Kind::doNotRetry:
        self->finish();
        return;
      case RetryResult::Kind::doNotRetryWithError:
        self->finish(
            asPNErrorOrFail(*result.error(), "Received retryError was not already PNError"));
        return;
    }
  });
}

void Request::prepareForRetry() {
  underlyingQueue_->preconditionOnQueue();
  mutableState_.write([](MutableState& s) {
    precondition(s.retryCount < std::numeric_limits<int>::max(), "Retry count overflow");
    ++s.retryCount;
  });
  reset();
  withEventMonitor([&](EventMonitor& m) { m.requestIsRetrying(shared_from_this()); });
}

void Request::reset() {
  setError(std::nullopt);
  uploadProgress_.setTotalUnitCount(0);
  uploadProgress_.setCompletedUnitCount(0);
  downloadProgress_.setTotalUnitCount(0);
  downloadProgress_.setCompletedUnitCount(0);
  std::vector<Closure> dropped;
  mutableState_.write([&](MutableState& s) {
    s.isFinishing = false;
    s.attemptFinished = false;
    dropped = std::move(s.responseSerializerCompletions);
    s.responseSerializerCompletions.clear();
  });
}

void Request::finish(std::optional<PNError> error) {
  underlyingQueue_->preconditionOnQueue();
  const bool ignore = mutableState_.write([](MutableState& s) {
    if (s.isFinishing || s.attemptFinished) return true;
    s.isFinishing = true;
    return false;
  });
  if (ignore) return;
  if (error) setError(std::move(error));
  if (auto next = nextResponseSerializer()) {
    // The serializer runs after this event in any case; started last, it may
    // run at once when its queue is idle.
    withEventMonitor([&](EventMonitor& m) { m.requestDidFinish(shared_from_this()); });
    serializationQueue_->asyncOrRunNext(std::move(*next));
    return;
  }
  processNextResponseSerializer();
  withEventMonitor([&](EventMonitor& m) { m.requestDidFinish(shared_from_this()); });
}

void Request::finishSkippedRetry() {
  underlyingQueue_->preconditionOnQueue();
  std::vector<Closure> dropped;
  const bool finished = mutableState_.write([&](MutableState& s) {
    if (s.attemptFinished) return true;
    s.isFinishing = false;
    dropped = std::move(s.responseSerializerCompletions);
    s.responseSerializerCompletions.clear();
    return false;
  });
  if (!finished) finish();
}

std::optional<Request::Closure> Request::nextResponseSerializer() const {
  return mutableState_.read([](const MutableState& s) -> std::optional<Closure> {
    const auto next = s.responseSerializerCompletions.size();
    if (next < s.responseSerializers.size()) return s.responseSerializers[next];
    return std::nullopt;
  });
}

void Request::processNextResponseSerializer() {
  // Every caller calls this as its last step, so an idle serialization queue
  // may take the next serializer at once.
  if (auto next = nextResponseSerializer()) {
    serializationQueue_->asyncOrRunNext(std::move(*next));
    return;
  }
  std::vector<Closure> completions;
  std::vector<Closure> serializers;  // released outside the lock
  mutableState_.write([&](MutableState& s) {
    completions = std::move(s.responseSerializerCompletions);
    serializers = std::move(s.responseSerializers);
    s.responseSerializerCompletions.clear();
    s.responseSerializers.clear();
    if (s.state == State::initialized || s.state == State::resumed || s.state == State::suspended) {
      s.state = State::finished;
    }
    s.responseSerializerProcessingFinished = true;
    s.isFinishing = false;
    s.attemptFinished = true;
  });
  for (const auto& completion : completions) completion();
  cleanup();
}

void Request::appendResponseSerializer(Closure serializer) {
  const bool waiting = mutableState_.write([&](MutableState& s) {
    s.responseSerializers.push_back(std::move(serializer));
    if (s.state == State::finished) s.state = State::resumed;
    if (s.responseSerializerProcessingFinished) {
      // One restart processes every serializer added until it runs; a second
      // restart would run the same serializer twice.
      s.responseSerializerProcessingFinished = false;
      underlyingQueue_->async(
          [self = shared_from_this()] { self->processNextResponseSerializer(); });
    }
    return s.state == State::initialized || s.state == State::suspended;
  });
  // Outside the lock, which resume() takes; resume() itself does nothing for
  // a request that has meanwhile left the waiting states.
  if (waiting) resumeIfStartImmediately();
}

bool Request::addFinishHandler(Closure handler) {
  return mutableState_.write([&](MutableState& s) {
    // A cancelled request never becomes finished; once its serializers have
    // run dry it has finished all the same.
    const bool done = s.state == State::finished ||
                      (s.state == State::cancelled && s.attemptFinished && !s.isFinishing);
    if (done) return false;
    s.finishHandlers.push_back(std::move(handler));
    return true;
  });
}

void Request::cleanup() {
  const auto handlers = mutableState_.get(&MutableState::finishHandlers);
  for (const auto& handler : handlers) handler();
  std::vector<Closure> dropped;
  mutableState_.write([&](MutableState& s) { dropped = std::move(s.finishHandlers); });
  if (const auto session = delegate()) session->cleanup(shared_from_this());
}

std::string Request::cURLCommand() const {
  CURLCommandParts parts;
  parts.request = lastRequest();
  parts.credential = credential();
  if (const auto session = delegate()) parts.configuration = session->sessionConfiguration();
  return buildCURLCommand(parts);
}

std::string Request::description() const {
  const auto last = lastRequest();
  if (!last || !last->url || last->httpMethod.empty()) return "No request created yet.";
  std::string text = last->httpMethod + " " + maskedURLText(*last->url);
  if (const auto http = response()) text += " (" + std::to_string(http->statusCode()) + ")";
  return text;
}

}  // namespace pneumatic
