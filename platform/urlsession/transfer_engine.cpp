#include "platform/urlsession/transfer_engine.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>

#include "platform/crypto/openssl_exit.h"
#include "platform/dispatch/library_thread.h"
#include "platform/runtime/no_destructor.h"
#include "platform/urlsession/header_lines.h"
#include "platform/urlsession/transfer.h"
#include "platform/urlsession/url_session.h"

namespace platform::detail {
namespace {

using namespace std::chrono_literals;

// How often the transfers' own time limits are looked at while busy.
constexpr auto kTimerCheckInterval = 10ms;

// Idle easy handles kept for reuse, at the least (more when the per-host
// connection limit lets more transfers run at once).
constexpr std::size_t kMinimumSpareHandles = 4;

std::mutex& registryMutex() {
  static NoDestructor<std::mutex> mutex;
  return mutex.get();
}

// Stop functions of every running engine (transfer and WebSocket threads).
std::map<const void*, std::function<void()>>& registry() {
  static NoDestructor<std::map<const void*, std::function<void()>>> engines;
  return engines.get();
}

// Engine threads that have not ended yet, detached ones included.
struct ThreadCount {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

ThreadCount& threadCount() {
  static NoDestructor<ThreadCount> count;
  return count.get();
}

void stopAllAtExit() {
  stopAllEngines();
}

}  // namespace

void ensureCurlGlobalInit() {
  static const bool done = [] {
    // Made before the exit handler is registered, so destroyed after it ran.
    registryMutex();
    registry();
    threadCount();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Registered after the TLS library's own exit handler (set up by the
    // call above), so it runs before it: no transfer thread may still use
    // TLS state once that cleanup starts.
    std::atexit(stopAllAtExit);
    return true;
  }();
  (void)done;
}

std::shared_ptr<TransferEngine> TransferEngine::make(URLSessionConfiguration configuration,
                                                     dispatch::QueuePtr delegateQueue) {
  ensureCurlGlobalInit();
  auto engine =
      std::make_shared<TransferEngine>(std::move(configuration), std::move(delegateQueue));
  std::weak_ptr<TransferEngine> weak = engine;
  registerEngineForExit(engine.get(), [weak] {
    if (auto e = weak.lock()) e->stop();
  });
  // The thread holds the engine until it ends.
  engineThreadStarted();
  engine->thread_ = startLibraryThread("url-transfer", [engine]() mutable {
    engine->run();
    engine.reset();
    engineThreadEnded();
  });
  engine->threadId_ = engine->thread_.get_id();
  return engine;
}

TransferEngine::TransferEngine(URLSessionConfiguration configuration,
                               dispatch::QueuePtr delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)) {
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(std::max(1, configuration_.httpMaximumConnectionsPerHost)));
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
}

TransferEngine::~TransferEngine() {
  if (thread_.joinable()) {
    if (isTransferThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  ended_.clear();
  transfers_.clear();
  attached_.clear();
  for (const auto& spare : spareHandles_) curl_easy_cleanup(spare.handle);
  spareHandles_.clear();
  if (!cleanedUp_) curl_multi_cleanup(multi_);
}

void TransferEngine::post(Command command) {
  {
    std::lock_guard lock(mutex_);
    if (cleanedUp_) return;  // the thread has ended; nothing would run it
    commands_.push_back(std::move(command));
    // A thread that is not parked looks at the commands before it parks; a
    // parked one needs one wake-up, however many commands follow.
    if (!parked_ || wakeSent_) return;
    wakeSent_ = true;
    wakersInFlight_.fetch_add(1, std::memory_order_relaxed);
  }
  // Outside the lock: the woken thread takes the lock first thing, and would
  // otherwise often wake only to wait for us.
  curl_multi_wakeup(multi_);
  if (wakersInFlight_.fetch_sub(1, std::memory_order_release) == 1) wakersInFlight_.notify_all();
}

void TransferEngine::stop() {
  unregisterEngineForExit(this);
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (!cleanedUp_) curl_multi_wakeup(multi_);
  }
  if (isTransferThread()) {
    thread_.detach();
  } else if (thread_.joinable()) {
    thread_.join();
  }
}

void registerEngineForExit(const void* key, std::function<void()> stop) {
  std::lock_guard lock(registryMutex());
  registry()[key] = std::move(stop);
}

void unregisterEngineForExit(const void* key) {
  std::lock_guard lock(registryMutex());
  registry().erase(key);
}

void engineThreadStarted() {
  std::lock_guard lock(threadCount().mutex);
  ++threadCount().running;
}

void engineThreadEnded() {
  auto& count = threadCount();
  std::lock_guard lock(count.mutex);
  --count.running;
  count.ended.notify_all();
}

void stopAllEngines() {
  std::map<const void*, std::function<void()>> engines;
  {
    std::lock_guard lock(registryMutex());
    engines = registry();
  }
  // Each stop holds its engine while it joins the engine's thread.
  for (auto& [key, stop] : engines) stop();
  // Threads that were detached (their session ended on them) finish too.
  auto& count = threadCount();
  std::unique_lock lock(count.mutex);
  count.ended.wait_for(lock, std::chrono::seconds(5), [&] { return count.running == 0; });
}

CURL* TransferEngine::takeHandle(bool plain, bool* configured) {
  *configured = false;
  if (spareHandles_.empty()) return curl_easy_init();
  // One of the kind asked for when there is one; else any, made plain.
  auto found = std::find_if(spareHandles_.rbegin(), spareHandles_.rend(),
                            [plain](const SpareHandle& s) { return s.plain == plain; });
  if (found == spareHandles_.rend()) found = spareHandles_.rbegin();
  const SpareHandle spare = *found;
  spareHandles_.erase(std::next(found).base());
  if (spare.plain && !plain) {
    curl_easy_reset(spare.handle);
  } else {
    *configured = spare.plain;
  }
  return spare.handle;
}

int TransferEngine::connectionLimit() const {
  return std::max(1, configuration_.httpMaximumConnectionsPerHost);
}

std::size_t TransferEngine::sparesToKeep() const {
  return std::max(kMinimumSpareHandles, static_cast<std::size_t>(connectionLimit()));
}

void TransferEngine::returnHandle(CURL* handle, bool plain) {
  if (handle == nullptr) return;
  if (spareHandles_.size() >= sparesToKeep() || cleanedUp_) {
    curl_easy_cleanup(handle);
    return;
  }
  if (plain) {
    // The buffer belongs to the transfer that is letting go; the handle's
    // other pointers are only followed during a transfer, and are set anew.
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  } else {
    curl_easy_reset(handle);
  }
  spareHandles_.push_back({handle, plain});
}

std::unique_ptr<HeaderLines> TransferEngine::takeHeaderLines() {
  if (spareLines_.empty()) return std::make_unique<HeaderLines>();
  auto lines = std::move(spareLines_.back());
  spareLines_.pop_back();
  return lines;
}

void TransferEngine::returnHeaderLines(std::unique_ptr<HeaderLines> lines) {
  if (!lines) return;
  if (spareLines_.size() < sparesToKeep()) spareLines_.push_back(std::move(lines));
}

void TransferEngine::add(const URLSessionTask* task, std::shared_ptr<Transfer> transfer) {
  transfers_[task] = std::move(transfer);
}

bool TransferEngine::hasRoom(const std::string& key) const {
  const auto found = origins_.find(key);
  if (found == origins_.end()) return true;
  const Origin& origin = found->second;
  // Those already waiting go first.
  return origin.waiting.empty() && (origin.multiplexed || origin.active < connectionLimit());
}

void TransferEngine::wait(const std::string& key, Transfer* transfer) {
  origins_[key].waiting.push_back(transfer);
}

void TransferEngine::withdraw(const std::string& key, Transfer* transfer) {
  const auto found = origins_.find(key);
  if (found == origins_.end()) return;
  Origin& origin = found->second;
  std::erase(origin.waiting, transfer);
  if (origin.active == 0 && origin.waiting.empty() && !origin.multiplexed && !origin.admitting)
    origins_.erase(found);
}

std::vector<TransferEngine::Attached>::iterator TransferEngine::findAttached(CURL* handle) {
  return std::find_if(attached_.begin(), attached_.end(),
                      [handle](const Attached& a) { return a.handle == handle; });
}

void TransferEngine::attach(CURL* handle, Transfer* transfer, const std::string& key) {
  const auto origin = origins_.try_emplace(key).first;
  ++origin->second.active;
  attached_.push_back({handle, transfer, origin});
  curl_multi_add_handle(multi_, handle);
}

void TransferEngine::detach(CURL* handle) {
  const auto found = findAttached(handle);
  if (found == attached_.end()) return;
  const auto entry = found->origin;
  *found = attached_.back();
  attached_.pop_back();
  Origin& origin = entry->second;
  long version = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3)) {
    origin.multiplexed = true;
  }
  curl_multi_remove_handle(multi_, handle);
  --origin.active;
  if (!origin.waiting.empty()) {
    // Admitted at the next step of the turn: the caller may be in the middle
    // of a transfer's own work.
    if (!origin.admitting) {
      origin.admitting = true;
      admitting_.push_back(entry);
    }
  } else if (origin.active == 0 && !origin.multiplexed && !origin.admitting) {
    origins_.erase(entry);
  }
}

void TransferEngine::admitWaiting() {
  while (!admitting_.empty()) {
    admittingNow_.swap(admitting_);
    for (const auto entry : admittingNow_) {
      // Listed until done: a transfer admitted here may end (or another
      // leave the line) on the way, and the entry must stay.
      Origin& origin = entry->second;
      while (!origin.waiting.empty() && (origin.multiplexed || origin.active < connectionLimit())) {
        Transfer* next = origin.waiting.front();
        origin.waiting.pop_front();
        // Sets its handle up and attaches it, or fails; either way it has
        // left the line.
        next->admit();
      }
      origin.admitting = false;
      if (origin.waiting.empty() && origin.active == 0 && !origin.multiplexed)
        origins_.erase(entry);
    }
    admittingNow_.clear();
  }
}

void TransferEngine::remove(const URLSessionTask* task) {
  const auto it = transfers_.find(task);
  if (it == transfers_.end()) return;
  ended_.push_back(std::move(it->second));
  transfers_.erase(it);
}

Transfer* TransferEngine::find(const URLSessionTask* task) const {
  const auto it = transfers_.find(task);
  return it == transfers_.end() ? nullptr : it->second.get();
}

void TransferEngine::deliver(const std::shared_ptr<URLSession>& session, Delivery block) {
  if (!isTransferThread()) {
    delegateQueue_->async([session, block = std::move(block)] {
      auto delegate = session->delegate();
      block(*session, delegate.get());
    });
    return;
  }
  if (outgoingSession_ != session) {
    flushDeliveries();
    // Taken once per item: the session's count is touched by every thread.
    outgoingSession_ = session;
  }
  outgoing_.push_back(std::move(block));
}

namespace {
thread_local bool tDeliveriesFollow = false;
}  // namespace

bool TransferEngine::deliveriesFollow() {
  return tDeliveriesFollow;
}

void TransferEngine::flushDeliveries() {
  if (outgoing_.empty()) return;
  // The blocks leave with the item; the next turn's list starts with room
  // for as many, rather than growing one reallocation at a time.
  const std::size_t room = std::max<std::size_t>(outgoing_.size(), 8);
  delegateQueue_->async([session = std::move(outgoingSession_), blocks = std::move(outgoing_),
                         engine = weak_from_this()]() mutable {
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      // Looked up per block: one of them may end the session's delegate.
      auto delegate = session->delegate();
      tDeliveriesFollow = i + 1 < blocks.size();
      blocks[i](*session, delegate.get());
    }
    tDeliveriesFollow = false;
    if (auto e = engine.lock()) e->takeBack(blocks);
  });
  outgoingSession_.reset();
  outgoing_.clear();
  if (!spareOutgoing_.empty()) {
    outgoing_.swap(spareOutgoing_.back());
    spareOutgoing_.pop_back();
  }
  outgoing_.reserve(room);
}

void TransferEngine::takeBack(std::vector<Delivery>& blocks) {
  std::lock_guard lock(mutex_);
  // An idle thread may not look at them for a long while, and what the
  // blocks hold (a body, say) would stay alive as long: they go here.
  if (cleanedUp_ || stopping_ || (parked_ && idleParked_)) return;
  spent_.push_back(std::move(blocks));
}

void TransferEngine::freeSpent() {
  for (auto& blocks : spentNow_) {
    blocks.clear();
    if (spareOutgoing_.size() < kSpareOutgoingLists) spareOutgoing_.push_back(std::move(blocks));
  }
  spentNow_.clear();
}

void TransferEngine::runCommands() {
  {
    std::lock_guard lock(mutex_);
    spentNow_.swap(spent_);
    if (commands_.empty()) {
      if (spentNow_.empty()) return;
    } else {
      running_.swap(commands_);
    }
  }
  freeSpent();
  for (auto& command : running_) {
    if (command) command();
  }
  // Cleared outside the lock: a command's captures may post again.
  running_.clear();
}

void TransferEngine::readMessages() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    const auto it = findAttached(message->easy_handle);
    if (it == attached_.end()) continue;
    const CURLcode result = message->data.result;
    // The transfer may finish and leave the engine inside hopFinished.
    auto transfer = it->transfer->shared_from_this();
    transfer->hopFinished(result);
  }
}

void TransferEngine::waitForWork(long timeoutMs) {
  if (timeoutMs <= 0) return;
  // No spinning here: polling the sockets without blocking costs a system
  // call per round, and on a loaded machine the processor is better left to
  // the threads that produce our next command. post() wakes the poll.
  const bool idle = transfers_.empty();
  {
    std::lock_guard lock(mutex_);
    if (!commands_.empty() || !spent_.empty() || stopping_) return;
    parked_ = true;
    idleParked_ = idle;
    wakeSent_ = false;
  }
  curl_multi_poll(multi_, nullptr, 0, static_cast<int>(timeoutMs), nullptr);
  std::lock_guard lock(mutex_);
  parked_ = false;
}

void TransferEngine::run() {
  auto self = shared_from_this();
  for (;;) {
    // An engine often starts before the crash recorder chooses its parking
    // signal; it lets the signal in from then on.
    catchUpWithParkingSignal();
    ended_.clear();
    turnTime_ = Clock::now();
    runCommands();
    bool stopping;
    {
      std::lock_guard lock(mutex_);
      stopping = stopping_;
    }
    if (stopping) {
      // Cancel what is left; their completions still reach the delegate.
      std::vector<std::shared_ptr<Transfer>> live;
      for (auto& [task, transfer] : transfers_) live.push_back(transfer);
      for (auto& t : live) t->cancel(URLErrorCode::cancelled, nullptr);
      runCommands();
      flushDeliveries();
      break;
    }
    admitWaiting();
    int running = 0;
    turnTime_ = Clock::now();
    curl_multi_perform(multi_, &running);
    readMessages();
    admitWaiting();
    // Time limits are in seconds; looking at them every turn of a busy loop
    // would only cost.
    if (const auto now = Clock::now(); now - lastTimerCheck_ >= kTimerCheckInterval) {
      lastTimerCheck_ = now;
      timerScratch_.clear();
      for (auto& [task, transfer] : transfers_) timerScratch_.push_back(transfer);
      for (auto& t : timerScratch_) t->checkTimers(now);
      timerScratch_.clear();
      admitWaiting();
    }
    long timeout = -1;
    curl_multi_timeout(multi_, &timeout);
    // Time limits are checked at least ten times a second while transfers run.
    const long cap = transfers_.empty() ? 1000 : 100;
    if (timeout < 0 || timeout > cap) timeout = cap;
    flushDeliveries();
    // Transfers that ended go before the wait, not after it: each holds its
    // task and, through it, the session, which nothing else may be holding
    // any more. They go once their completions are on their way, so that
    // letting them go costs the completions nothing.
    if (!ended_.empty()) {
      ended_.clear();
      flushDeliveries();
    }
    waitForWork(timeout);
  }
  // Easy handles go before the multi handle, and everything that holds TLS
  // state goes now, on this thread, rather than whenever the engine object
  // is released.
  ended_.clear();
  transfers_.clear();
  flushDeliveries();
  attached_.clear();
  admitting_.clear();
  origins_.clear();
  for (const auto& spare : spareHandles_) curl_easy_cleanup(spare.handle);
  spareHandles_.clear();
  // Commands that will never run go outside the lock: letting one go may
  // queue work of its own (a cancel's answer on the delegate queue).
  std::vector<Command> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(commands_);
    // No post() starts a wake-up from now on (it looks at cleanedUp_ under
    // the lock), but one that decided to may still be inside
    // curl_multi_wakeup.
    for (int n = wakersInFlight_.load(std::memory_order_acquire); n != 0;
         n = wakersInFlight_.load(std::memory_order_acquire)) {
      wakersInFlight_.wait(n, std::memory_order_acquire);
    }
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    cleanedUp_ = true;
    spentNow_.swap(spent_);
  }
  // Blocks handed back and not yet freed: what they hold (a task, and
  // through it the session that owns this engine) must not outlive the
  // thread with them.
  freeSpent();
  spareOutgoing_.clear();
  dropped.clear();
}

}  // namespace platform::detail
