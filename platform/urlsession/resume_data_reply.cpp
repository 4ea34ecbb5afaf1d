#include "platform/urlsession/resume_data_reply.h"

namespace platform::detail {

ResumeDataReply::ResumeDataReply(dispatch::QueuePtr queue, Completion completion)
    : queue_(std::move(queue)), completion_(std::move(completion)) {}

ResumeDataReply::~ResumeDataReply() {
  answerWithoutData();
}

void ResumeDataReply::answer(std::optional<Bytes> data) {
  if (claim()) completion_(std::move(data));
}

void ResumeDataReply::answerWithoutData() {
  if (!claim()) return;
  // Never called inline: the caller may hold locks of the task or the
  // transfer thread, and the delegate queue is where the platform answers.
  queue_->async([completion = std::move(completion_)] { completion(std::nullopt); });
}

}  // namespace platform::detail
