// The delegate's part in a transfer: questions posted to the delegate queue,
// their answers coming back to the transfer thread, and the deliveries of
// data, progress, metrics and completion.
#include <atomic>

#include "platform/urlsession/auth_challenge.h"
#include "platform/urlsession/delivery.h"
#include "platform/urlsession/download_file.h"
#include "platform/urlsession/redirects.h"
#include "platform/urlsession/task_access.h"
#include "platform/urlsession/transfer.h"

namespace platform::detail {

// Builds the one-shot way back from the delegate queue to the transfer thread. Copies of the
// returned function share one flag, so the first call on any of them wins. Both captures are weak:
// a question that is never answered keeps neither the transfer nor the engine alive, and an answer
// that comes too late is dropped.
std::function<void(std::function<void(Transfer&)>)> Transfer::answerChannel() {
  std::weak_ptr<Transfer> weak = weak_from_this();
  std::weak_ptr<TransferEngine> engine = engine_.shared_from_this();
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [weak, engine, once](std::function<void(Transfer&)> apply) {
    if (once->exchange(true)) return;  // a second answer is ignored
    if (auto e = engine.lock()) {
      e->post([weak, apply = std::move(apply)] {
        if (auto t = weak.lock()) apply(*t);
      });
    }
  };
}

namespace {

// Runs what a late answer releases, on the delegate queue, and hands the
// blocks back to the transfer thread that made them, to be freed there.
void runPackage(URLSession& owner, std::vector<DelegateBlock>& package,
                const std::weak_ptr<TransferEngine>& engine) {
  auto delegate = owner.delegate();
  for (const auto& block : package) block(owner, delegate.get());
  // takeBack() may leave the blocks with the caller; they are then freed here along with the
  // package.
  if (auto e = engine.lock()) e->takeBack(package);
}

}  // namespace

// Asks the delegate whether to go on after the response. The answer takes one of two ways, chosen
// under the gate's lock: while the transfer still runs it is posted to the transfer thread as
// onResponseAnswer(); once the gate is ready, the remaining blocks are delivered from the delegate
// queue without going back to that thread.
void Transfer::askResponse() {
  gate_ = Gate::asking;
  early_.clear();
  auto gate = std::make_shared<ResponseGate>();
  gate->transfer = weak_from_this();
  gate->engine = engine_.weak_from_this();
  responseGate_ = gate;
  auto task = task_;
  auto response = hop_->response;
  auto queue = engine_.delegateQueue();
  post([task, response, gate, queue](URLSession& session, URLSessionDelegate* delegate) {
    auto owner = session.shared_from_this();
    // Holds the session strongly, because the delegate may answer long after this block has
    // returned and runPackage() still needs a session to deliver to.
    auto complete = [gate, queue, owner](URLSessionResponseDisposition disposition) {
      std::vector<DelegateBlock> package;
      bool ready = false;
      {
        // The answered flag and the ready state are handled under one lock, so of two racing
        // answers only the first gets past this point.
        std::lock_guard lock(gate->mutex);
        if (gate->answered) return;
        gate->answered = true;
        gate->disposition = disposition;
        ready = gate->ready;
        if (ready) {
          package = disposition == URLSessionResponseDisposition::cancel
                        ? cancelledPackage(gate->task, gate->metrics, gate->url)
                        : std::move(gate->allowPackage);
          // The delegate answered from within didReceiveResponse, or from another thread while it
          // runs. The rest must not overtake that call, so it is parked in afterCall and picked up
          // below once the call returns.
          if (gate->inDelegateCall) {
            gate->afterCall = std::move(package);
            return;
          }
        }
      }
      // The transfer is still under way and its state belongs to the transfer thread, so only the
      // disposition travels there.
      if (!ready) {
        if (auto engine = gate->engine.lock()) {
          engine->post([transfer = gate->transfer, disposition] {
            if (auto t = transfer.lock()) t->onResponseAnswer(disposition);
          });
        }
        return;
      }
      // The transfer has ended: deliver the rest from here, after the
      // current delegate call has returned.
      queue->async([owner, package = std::move(package), engine = gate->engine]() mutable {
        runPackage(*owner, package, engine);
      });
    };
    // Without a delegate nobody could answer and the gate would stay in the asking state, so the
    // response is allowed at once.
    if (!delegate) return complete(URLSessionResponseDisposition::allow);
    {
      std::lock_guard lock(gate->mutex);
      gate->inDelegateCall = true;
    }
    delegate->didReceiveResponse(session, static_cast<URLSessionDataTask&>(*task), response,
                                 complete);
    std::vector<DelegateBlock> after;
    {
      // Clearing the flag and taking afterCall form one step. An answer from another thread either
      // parked its package before this, and it is taken here, or sees the flag cleared and queues
      // the package itself; none is lost.
      std::lock_guard lock(gate->mutex);
      gate->inDelegateCall = false;
      after = std::move(gate->afterCall);
    }
    if (after.empty()) return;
    // Answered during the call, after the transfer had ended: the rest of a
    // small response follows in this same turn of the delegate queue when
    // nothing else waits there.
    auto run = [owner, package = std::move(after), engine = gate->engine]() mutable {
      runPackage(*owner, package, engine);
    };
    // Other blocks of the same item are still to run, so the package is queued rather than offered
    // the chance to run next.
    if (TransferEngine::deliveriesFollow()) {
      queue->async(std::move(run));
    } else {
      queue->asyncOrRunNext(std::move(run));
    }
  });
}

// Transfer thread side of askResponse(). An answer is dropped if the transfer has finished or no
// longer asks, so a cancel or failure in the meantime stands.
void Transfer::onResponseAnswer(URLSessionResponseDisposition disposition) {
  if (finished_ || gate_ != Gate::asking) return;
  // Keeps the transfer alive to the end of this method, as the calls below can end it and drop
  // other references.
  auto self = shared_from_this();
  if (disposition == URLSessionResponseDisposition::cancel) {
    return cancel(URLErrorCode::cancelled, nullptr);
  }
  gate_ = Gate::allowed;
  // What was held back during the question goes out first, before completion or new data, so the
  // delegate gets everything in order.
  flushEarly();
  if (callbackFailure_) return failReceiving();
  // The time the delegate took to decide must not count as idleness of the connection.
  lastActivity_ = Clock::now();
  // The transfer had already come to its end and was only waiting for the answer, so there is
  // nothing left to receive and it completes now.
  if (waitingForGate_) {
    waitingForGate_ = false;
    return completeSuccess();
  }
  resumeReceiving();
}

// Decides what a redirect response leads to: a refused one fails the task, one that yields no new
// request becomes the final response, and otherwise the delegate may accept, change or decline the
// proposed request.
void Transfer::handleRedirect() {
  const auto proposal = proposeRedirect(hop_->request, *hop_->response);
  if (proposal.error) return fail(*proposal.error, "redirect from https to http refused");
  if (!proposal.request) return becomeFinal(true);
  // redirectCount_ holds the redirects already followed, so exactly kMaximumRedirects are followed
  // and the next one fails.
  if (redirectCount_ >= kMaximumRedirects) return fail(URLErrorCode::httpTooManyRedirects);
  if (!hasDelegate_) return onRedirectAnswer(proposal.request);
  auto answer = answerChannel();
  auto task = task_;
  // The block runs later on another thread, when hop_ may already be different, so it gets its own
  // copies.
  auto response = hop_->response;
  auto next = *proposal.request;
  post([task, response, next, answer](URLSession& session, URLSessionDelegate* delegate) {
    auto complete = [answer](std::optional<URLRequest> request) {
      answer([request](Transfer& t) { t.onRedirectAnswer(request); });
    };
    // The delegate can be gone by the time the block runs even though hasDelegate_ was set; the
    // proposal is then followed unchanged.
    if (!delegate) return complete(next);
    delegate->willPerformHTTPRedirection(session, *task, *response, next, complete);
  });
}

// An empty request means the redirect is declined: the redirect response itself is then delivered
// as the task's final response.
void Transfer::onRedirectAnswer(std::optional<URLRequest> request) {
  if (finished_ || !hop_) return;
  auto self = shared_from_this();
  if (!request) return becomeFinal(true);
  ++redirectCount_;
  // A redirect that turns an upload into GET or HEAD leaves no body to send. For example, a POST
  // that continues as GET sets the flag, while one that stays POST does not.
  if (isUpload_ && hop_->request.httpMethod != request->httpMethod &&
      (request->httpMethod == "GET" || request->httpMethod == "HEAD")) {
    uploadBodyDropped_ = true;
  }
  startHop(std::move(*request));
}

// Turns the authentication fields of a 401 or 407 into a challenge: it picks one offer, derives
// the protection space, finds a credential to propose and asks the delegate. Without an offer it
// can use, the challenge counts as unanswered.
void Transfer::handleChallenge() {
  // A 407 here always comes from the proxy of this hop (see isProxyChallenge
  // and handleRefusedTunnel): an origin's 407 is an ordinary response.
  const bool proxy = hop_->status == 407;
  if (proxy && !proxyRoute_) return becomeFinal(true);
  const std::string_view fieldName = proxy ? "Proxy-Authenticate" : "WWW-Authenticate";
  std::vector<std::string> values;
  // A response may carry the field several times, and each may hold an offer, so all values are
  // collected before choosing.
  for (const auto& [name, value] : hop_->fields) {
    if (equalsIgnoringCase(name, fieldName)) values.push_back(value);
  }
  const auto offer = chooseAuthOffer(parseAuthenticateFields(values));
  if (!offer) return challengeUnanswered(proxy);
  const URL& url = *hop_->request.url;
  std::optional<std::string> realm;
  if (const auto it = offer->parameters.find("realm"); it != offer->parameters.end())
    realm = it->second;
  const std::string_view method = offer->scheme == "digest" ? AuthenticationMethod::httpDigest
                                                            : AuthenticationMethod::httpBasic;
  const URLProtectionSpace space =
      proxy ? proxyRoute_->protectionSpace(realm, method)
            : URLProtectionSpace(url.host().value_or(""), url.effectivePort(), url.scheme(), realm,
                                 std::string(method));
  // Indexing creates a zero entry for a space not seen before, so the first challenge reports no
  // failures. Proxy attempts are counted per origin as well, matching how the proxy credential is
  // kept.
  const int previousFailures = proxy ? proxyAttempts_[{url.origin(), space}] : attempts_[space];
  std::optional<URLCredential> proposed;
  // A credential this hop already sent for the same space is proposed first, so the delegate can
  // see which one was refused. The storage is consulted only if none was sent.
  if (!proxy && hop_->credential && hop_->credentialSpace == space) {
    proposed = hop_->credential;
  } else if (proxy && proxyCredentialSent_ && proxyCredential_ &&
             proxyCredential_->space == space) {
    proposed = proxyCredential_->credential;
  } else if (const auto& storage = engine_.configuration().urlCredentialStorage) {
    proposed = storage->defaultCredential(space);
  }
  URLAuthenticationChallenge challenge(space, proposed, previousFailures, hop_->response,
                                       std::nullopt);
  if (!hasDelegate_) {
    return onChallengeAnswer(challenge, URLSessionAuthChallengeDisposition::performDefaultHandling,
                             std::nullopt);
  }
  auto answer = answerChannel();
  auto task = task_;
  post([task, challenge, answer](URLSession& session, URLSessionDelegate* delegate) {
    auto complete = [answer, challenge](URLSessionAuthChallengeDisposition disposition,
                                        std::optional<URLCredential> credential) {
      answer([challenge, disposition, credential](Transfer& t) {
        t.onChallengeAnswer(challenge, disposition, credential);
      });
    };
    if (!delegate)
      return complete(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
    delegate->didReceiveChallenge(session, *task, challenge, complete);
  });
}

// Applies the answer by sending the request again with a credential, or ends the challenge. With
// default handling and a wrong stored credential, the first challenge has count 0, so the
// credential is tried and the count becomes 1; the second challenge then finds no credential and
// goes unanswered, which stops the loop.
void Transfer::onChallengeAnswer(URLAuthenticationChallenge challenge,
                                 URLSessionAuthChallengeDisposition disposition,
                                 std::optional<URLCredential> credential) {
  if (finished_ || !hop_) return;
  auto self = shared_from_this();
  const auto& space = challenge.protectionSpace();
  const bool proxy = space.isProxy();
  switch (disposition) {
    case URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge:
      return fail(URLErrorCode::cancelled, "authentication cancelled");
    case URLSessionAuthChallengeDisposition::rejectProtectionSpace:
      return challengeUnanswered(proxy);
    case URLSessionAuthChallengeDisposition::performDefaultHandling:
      // A credential handed over along with default handling is ignored; only the storage's
      // default counts here.
      credential.reset();
      if (challenge.previousFailureCount() == 0 && engine_.configuration().urlCredentialStorage) {
        credential = engine_.configuration().urlCredentialStorage->defaultCredential(space);
      }
      break;
    case URLSessionAuthChallengeDisposition::useCredential:
      break;
  }
  // Covers useCredential without a credential, an empty storage, and a credential that has no user
  // name to send.
  if (!credential || !credential->user()) return challengeUnanswered(proxy);
  const URL& url = *hop_->request.url;
  if (proxy) {
    // Counted before the retry, so that if this credential is refused, the next challenge reports
    // it as a previous failure.
    ++proxyAttempts_[{url.origin(), space}];
    // The origin is stored because applyProxy() sends this credential only on hops to the same
    // origin.
    proxyCredential_ = ProxyCredentialUse{url.origin(), space, *credential};
  } else {
    ++attempts_[space];
    credentialsByOrigin_.insert_or_assign(url.origin(), std::make_pair(space, *credential));
  }
  // The same request goes out as a new hop; redirectCount_ is left alone, so authentication rounds
  // do not use up redirects.
  startHop(hop_->request);
}

// Asks for a fresh body stream. Without a delegate the answer is null, which onBodyStream() turns
// into a failure of the task.
void Transfer::askBodyStream() {
  auto answer = answerChannel();
  auto task = task_;
  post([task, answer](URLSession& session, URLSessionDelegate* delegate) {
    auto complete = [answer](std::shared_ptr<InputStream> stream) {
      answer([stream](Transfer& t) { t.onBodyStream(stream); });
    };
    if (!delegate) return complete(nullptr);
    delegate->needNewBodyStream(session, *task, complete);
  });
}

void Transfer::onBodyStream(std::shared_ptr<InputStream> stream) {
  if (finished_ || !hop_) return;
  auto self = shared_from_this();
  if (!stream) return fail(URLErrorCode::requestBodyStreamExhausted, "no body stream was given");
  const auto status = stream->status();
  // Streams are compared by identity: one this transfer was given before cannot be sent again,
  // even if it still reports itself as open.
  const bool reused =
      std::find(usedStreams_.begin(), usedStreams_.end(), stream) != usedStreams_.end();
  if (reused || (status != StreamStatus::notOpen && status != StreamStatus::open)) {
    return fail(URLErrorCode::requestBodyStreamExhausted, "the body stream cannot be sent again");
  }
  usedStreams_.push_back(stream);
  bodyStream_ = std::move(stream);
  // Continues the hop that was held up for want of a body.
  configureAndAttach();
}

// The block takes what the outbox holds when it runs, not when it was posted. It captures the
// shared parts rather than the transfer, so it still works after the transfer has gone.
void Transfer::scheduleData() {
  auto outbox = dataOutbox_;
  auto task = task_;
  auto window = window_;
  post([outbox, task, window](URLSession& session, URLSessionDelegate* delegate) {
    auto chunks = outbox->take();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const auto size = static_cast<std::int64_t>(chunks[i].size());
      if (delegate)
        delegate->didReceiveData(session, static_cast<URLSessionDataTask&>(*task), chunks[i]);
      // Whoever keeps the bytes beyond the call has held them by now.
      chunks.done(i);
      // Released with or without a delegate, and only after the delegate's call has returned.
      // Skipping it would leave the bytes counted against the window for good.
      if (window) window->release(size);
    }
  });
}

void Transfer::scheduleUploadProgress(std::int64_t delta, std::int64_t totalSent) {
  if (!hasDelegate_) return;
  if (!sendProgress_) sendProgress_ = std::make_shared<ProgressOutbox>();
  // add() returning false means no new block is to be posted. The figures are read only when a
  // block runs.
  if (!sendProgress_->add(delta, totalSent, task_->countOfBytesExpectedToSend())) return;
  auto outbox = sendProgress_;
  auto task = task_;
  post([outbox, task](URLSession& session, URLSessionDelegate* delegate) {
    const auto s = outbox->take();
    // A block that finds nothing new in the outbox makes no call.
    if (delegate && s.delta > 0)
      delegate->didSendBodyData(session, *task, s.delta, s.total, s.expected);
  });
}

void Transfer::scheduleDownloadProgress(std::int64_t written) {
  if (!hasDelegate_ || !download_) return;
  if (!writeProgress_) writeProgress_ = std::make_shared<ProgressOutbox>();
  // The file offset serves as the total written so far.
  if (!writeProgress_->add(written, download_->offset, download_->expectedTotal)) return;
  auto outbox = writeProgress_;
  auto task = task_;
  post([outbox, task](URLSession& session, URLSessionDelegate* delegate) {
    const auto s = outbox->take();
    if (delegate && s.delta > 0) {
      delegate->didWriteData(session, static_cast<URLSessionDownloadTask&>(*task), s.delta, s.total,
                             s.expected);
    }
  });
}

// Offers a storable response to the cache. The delegate is consulted only for tasks without a
// completion handler; otherwise the response is stored directly.
void Transfer::maybeCache() {
  const auto& cache = engine_.configuration().urlCache;
  if (!cache || !hop_ || !hop_->response || cacheBodyTooLarge_) return;
  if (!URLCache::isStorable(hop_->request, *hop_->response)) return;
  // This empties cacheBody_, so the body can be offered only once.
  CachedURLResponse proposed{hop_->response, std::move(cacheBody_)};
  const URLRequest request = hop_->request;
  if (hasCompletionHandler_ || !hasDelegate_) {
    cache->storeCachedResponse(proposed, request);
    return;
  }
  auto task = task_;
  post([task, proposed, request, cache](URLSession& session, URLSessionDelegate* delegate) {
    // Answers here need nothing from the transfer, so they bypass answerChannel() and store on the
    // calling thread, even after the transfer has ended. An empty answer declines storing and
    // still uses up the one answer.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto complete = [once, request, cache](std::optional<CachedURLResponse> answer) {
      if (once->exchange(true) || !answer) return;
      cache->storeCachedResponse(*answer, request);
    };
    if (!delegate) return complete(proposed);
    delegate->willCacheResponse(session, static_cast<URLSessionDataTask&>(*task), proposed,
                                complete);
  });
}

namespace {

// These two overloads let completionBlock() hold its metrics either by value or through a shared
// pointer.
const URLSessionTaskMetrics& metricsOf(const URLSessionTaskMetrics& metrics) {
  return metrics;
}
const URLSessionTaskMetrics& metricsOf(
    const std::shared_ptr<const URLSessionTaskMetrics>& metrics) {
  return *metrics;
}

// Metrics and completion go as one block: they always run back to back,
// and one hand-over to the delegate queue costs less than two.
template <class Metrics>
DelegateBlock completionBlock(std::shared_ptr<URLSessionTask> task, Metrics metrics,
                              std::optional<Error> error, bool withHandler, Bytes data) {
  return [task = std::move(task), metrics = std::move(metrics), error = std::move(error),
          withHandler,
          data = std::move(data)](URLSession& session, URLSessionDelegate* delegate) mutable {
    if (delegate) delegate->didFinishCollectingMetrics(session, *task, metricsOf(metrics));
    // Marked before the client is told, so a handler or delegate that inspects the task already
    // finds it completed.
    TaskAccess::markCompleted(*task, error);
    // A completion handler replaces didCompleteWithError, though the metrics above still go to the
    // delegate. On error the handler gets no body, but does get whatever response the task has.
    if (withHandler) {
      const auto& handler = TaskAccess::completionHandler(static_cast<URLSessionDataTask&>(*task));
      std::optional<Bytes> body;
      if (!error) body = std::move(data);
      handler(std::move(body), task->response(), error);
    } else if (delegate) {
      delegate->didCompleteWithError(session, *task, error);
    }
    // Comes last, so the session treats the task as done only after its client has heard of the
    // completion.
    session.taskDidComplete(*task);
  };
}

}  // namespace

// Builds what remains to be delivered when the delegate cancels after the transfer has ended: a
// single completion with a cancelled error, reported to the delegate and not to a handler. It
// needs no Transfer, since that may be gone.
std::vector<DelegateBlock> cancelledPackage(std::shared_ptr<URLSessionTask> task,
                                            std::shared_ptr<const URLSessionTaskMetrics> metrics,
                                            std::optional<URL> url) {
  std::vector<DelegateBlock> package;
  package.push_back(completionBlock(std::move(task), std::move(metrics),
                                    URLError(URLErrorCode::cancelled, std::move(url), std::nullopt),
                                    false, Bytes()));
  return package;
}

template <class Metrics>
void Transfer::postCompletion(Metrics metrics, std::optional<Error> error) {
  // Moves the collected body out, so a transfer can post its completion only once.
  post(completionBlock(task_, std::move(metrics), std::move(error), hasCompletionHandler_,
                       std::move(collected_)));
}

// Takes metrics that belong to this completion alone; the overload below is for metrics shared
// with another holder, such as a response gate.
void Transfer::deliverCompletion(URLSessionTaskMetrics metrics, std::optional<Error> error) {
  postCompletion(std::move(metrics), std::move(error));
}

void Transfer::deliverCompletion(std::shared_ptr<const URLSessionTaskMetrics> metrics,
                                 std::optional<Error> error) {
  postCompletion(std::move(metrics), std::move(error));
}

}  // namespace platform::detail
