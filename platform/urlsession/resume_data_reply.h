// Internal: the one answer a download task owes each caller of
// cancelByProducingResumeData.
//
// The cancel reaches the transfer thread as a command, and several paths end
// without anything left to cancel: the task had completed or was already
// being cancelled, its transfer ended while the command was on its way, or
// the transfer thread stopped first. Each of them only has to let the reply
// go: a reply dropped unanswered answers with no data as it goes. So every
// call is answered exactly once, on the session's delegate queue, whichever
// way the cancel went. Shared by the command and the delivery that answers;
// any thread may hold and drop it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include "platform/dispatch/dispatch.h"
#include "platform/urlsession/url_request.h"

namespace platform::detail {

class ResumeDataReply final {
 public:
  using Completion = std::function<void(std::optional<Bytes>)>;

  // `queue` is the session's delegate queue.
  ResumeDataReply(dispatch::QueuePtr queue, Completion completion);
  // Queues the answer with no data unless the reply was answered.
  ~ResumeDataReply();
  ResumeDataReply(const ResumeDataReply&) = delete;
  ResumeDataReply& operator=(const ResumeDataReply&) = delete;

  // On the delegate queue: calls the completion with `data`, unless the
  // reply was answered already.
  void answer(std::optional<Bytes> data);
  // From any thread: queues the answer with no data on the delegate queue,
  // unless the reply was answered already. For callers that must have the
  // answer queued before something else they queue (the task's completion).
  void answerWithoutData();

 private:
  bool claim() { return !answered_.exchange(true, std::memory_order_acq_rel); }

  const dispatch::QueuePtr queue_;
  Completion completion_;
  std::atomic<bool> answered_{false};
};

}  // namespace platform::detail
