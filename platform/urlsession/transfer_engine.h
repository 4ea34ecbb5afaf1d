// Internal: one session's transfer thread. It owns a libcurl multi handle and
// every easy handle of the session, runs posted commands, drives the
// transfers and enforces idle and resource time limits. Only post() and
// stop() may be called from other threads; post() never blocks on the
// thread's work. The thread sleeps in curl_multi_poll between turns; post()
// wakes it (with curl_multi_wakeup) only when it is parked there.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/configuration.h"
#include "platform/urlsession/trust_wait.h"

typedef void CURLM;
typedef void CURL;

namespace platform {
class URLSession;
class URLSessionDelegate;
class URLSessionTask;
}  // namespace platform

namespace platform::detail {

class Transfer;
class HeaderLines;

class TransferEngine final : public std::enable_shared_from_this<TransferEngine> {
 public:
  using Command = std::function<void()>;
  // Work for the delegate queue: (session, delegate or nullptr).
  using Delivery = std::function<void(URLSession&, URLSessionDelegate*)>;
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<TransferEngine> make(URLSessionConfiguration configuration,
                                              dispatch::QueuePtr delegateQueue);
  ~TransferEngine();

  void post(Command command);
  // Cancels every transfer and ends the thread: joins it, unless called on it
  // (then the thread ends by itself once this returns).
  void stop();
  bool isTransferThread() const { return std::this_thread::get_id() == threadId_; }

  // Transfer thread only.
  CURLM* multi() const { return multi_; }
  // Easy handles are kept for reuse, as many as the per-host connection
  // limit lets run at once: a fresh handle per request costs a round of
  // allocations (and its read buffer) that a reset one does not. Connections
  // stay in the multi handle's cache either way.
  //
  // A handle whose last hop was plain (a GET without body, credentials or
  // proxy of the session's, completed, never paused) keeps its options: a
  // plain hop that takes it sets only setHopOptions() and what every hop
  // sets (method, header lines, proxy), and is told so by `configured`.
  // Any other handle comes back reset to libcurl's defaults.
  CURL* takeHandle(bool plain, bool* configured);
  void returnHandle(CURL* handle, bool plain);
  // Buffers for a hop's header lines, kept for reuse like the handles.
  std::unique_ptr<HeaderLines> takeHeaderLines();
  void returnHeaderLines(std::unique_ptr<HeaderLines> lines);
  void add(const URLSessionTask* task, std::shared_ptr<Transfer> transfer);
  // `origin` names the host a transfer connects to (scheme, host, port).
  // Beyond the connection limit per host, a transfer waits in the engine
  // before it takes an easy handle: hasRoom() says whether it may go now;
  // otherwise it waits (wait()) until a slot frees and the engine calls its
  // admit(), or until it leaves the line (withdraw()). A burst larger than
  // the limit then needs no more handles than the limit.
  bool hasRoom(const std::string& origin) const;
  void wait(const std::string& origin, Transfer* transfer);
  void withdraw(const std::string& origin, Transfer* transfer);
  void attach(CURL* handle, Transfer* transfer, const std::string& origin);
  void detach(CURL* handle);
  void remove(const URLSessionTask* task);
  Transfer* find(const URLSessionTask* task) const;
  // Hands `block` to the delegate queue. On the transfer thread, what the
  // transfers deliver during one turn of the loop goes as one item at the end
  // of the turn, in the order given: a small response, its data and its
  // completion then cost the delegate's side one wake-up, not three.
  // flushDeliveries() sends what is collected at once (before anything that
  // waits for the delegate). From other threads, the block is queued at once.
  void deliver(const std::shared_ptr<URLSession>& session, Delivery block);
  void flushDeliveries();
  // True inside a delivered block that other blocks of the same item follow.
  static bool deliveriesFollow();
  // Delivered blocks come back to be freed on the transfer thread, which
  // made them: memory freed on the thread that allocated it goes back to
  // that thread's own cache, where memory freed elsewhere costs both threads
  // the allocator's shared lists and locks. Any thread; takes the blocks
  // unless the thread is parked with nothing to do (or gone), when they stay
  // with the caller.
  void takeBack(std::vector<Delivery>& blocks);

  // Transfer thread: the time at the start of this step of the loop. libcurl
  // calls back many times a step (a header line each); the activity they
  // record is as good to the step, and reading the clock per call costs.
  Clock::time_point turnTime() const { return turnTime_; }

  const URLSessionConfiguration& configuration() const { return configuration_; }
  // Any thread.
  TrustWaits& trustWaits() { return trustWaits_; }
  const dispatch::QueuePtr& delegateQueue() const { return delegateQueue_; }

  TransferEngine(URLSessionConfiguration configuration, dispatch::QueuePtr delegateQueue);

 private:
  void run();
  void runCommands();
  void freeSpent();
  void readMessages();
  // Lets waiting transfers take the slots that detach() freed. Runs between
  // the turn's steps, never inside a transfer's own call.
  void admitWaiting();
  int connectionLimit() const;
  // How many spare easy handles (and header line buffers) are kept.
  std::size_t sparesToKeep() const;
  // Waits for commands, socket events or libcurl's next timeout (at most
  // `timeoutMs`), parked in curl_multi_poll.
  void waitForWork(long timeoutMs);

  const URLSessionConfiguration configuration_;
  TrustWaits trustWaits_;
  const dispatch::QueuePtr delegateQueue_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::thread::id threadId_;

  std::mutex mutex_;
  std::vector<Command> commands_;
  std::vector<Command> running_;  // transfer thread: the batch being run (storage reused)
  std::vector<std::vector<Delivery>> spent_;          // delivered blocks handed back (takeBack)
  std::vector<std::vector<Delivery>> spentNow_;       // transfer thread: being freed
  std::vector<std::vector<Delivery>> spareOutgoing_;  // transfer thread: emptied lists
  static constexpr std::size_t kSpareOutgoingLists = 4;
  // Transfer thread: deliveries of this turn, all for one session.
  std::shared_ptr<URLSession> outgoingSession_;
  std::vector<Delivery> outgoing_;
  bool parked_ = false;      // the thread is (about to be) inside a blocking poll
  bool idleParked_ = false;  // ... with no transfer running
  bool wakeSent_ = false;    // a wake-up for this park is on its way
  // post() calls that are waking the thread outside the lock; the multi
  // handle outlives them.
  std::atomic<int> wakersInFlight_{0};
  bool stopping_ = false;
  bool cleanedUp_ = false;  // the thread has ended and freed the multi handle

  std::map<const URLSessionTask*, std::shared_ptr<Transfer>> transfers_;
  // Transfers beyond the per-host connection limit wait here rather than in
  // the multi handle: libcurl picks up a transfer it held back for want of a
  // connection only when something else wakes it, sometimes not before the
  // poll's timeout, so a burst to one host stalled. Keyed by scheme, host and
  // port; a host seen to multiplex (HTTP/2 and later) is not held back.
  struct Origin {
    int active = 0;  // in the multi handle
    bool multiplexed = false;
    bool admitting = false;         // listed in admitting_ (and kept until admitted)
    std::deque<Transfer*> waiting;  // first come, first admitted
  };
  using Origins = std::map<std::string, Origin>;
  Origins origins_;
  // The handles in the multi handle: few (about the connection limit per
  // host), so a list costs less to keep than a map and no allocation per
  // transfer. An origin stays in origins_ while a handle of it is attached.
  struct Attached {
    CURL* handle;
    Transfer* transfer;
    Origins::iterator origin;
  };
  std::vector<Attached> attached_;
  std::vector<Attached>::iterator findAttached(CURL* handle);
  // Origins with waiting transfers and a slot freed since the last admission.
  std::vector<Origins::iterator> admitting_;
  std::vector<Origins::iterator> admittingNow_;  // storage reused by admitWaiting
  struct SpareHandle {
    CURL* handle;
    bool plain;  // keeps the options of a plain hop; else reset
  };
  std::vector<SpareHandle> spareHandles_;
  std::vector<std::unique_ptr<HeaderLines>> spareLines_;
  Clock::time_point lastTimerCheck_{};
  Clock::time_point turnTime_{};
  std::vector<std::shared_ptr<Transfer>> timerScratch_;
  // Transfers that ended during this turn of the loop; released at the next,
  // when no call of theirs is still on the stack.
  std::vector<std::shared_ptr<Transfer>> ended_;
};

// libcurl's global state, set up once before any engine.
void ensureCurlGlobalInit();
// Engines stop at exit, before the TLS library's own exit cleanup: each
// running engine registers how to stop it, and counts its thread.
void registerEngineForExit(const void* key, std::function<void()> stop);
void unregisterEngineForExit(const void* key);
void engineThreadStarted();
void engineThreadEnded();
void stopAllEngines();

}  // namespace platform::detail
