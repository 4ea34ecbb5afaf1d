/*
 * Settles which side continues a coroutine awaiting a continuation: the resumer stores its result,
 * then both sides exchange one handoff flag, and whichever comes second carries on.
 */
#include "platform/concurrency/continuation.h"

#include "platform/concurrency/errors.h"
#include "platform/dispatch/dispatch.h"

namespace platform::concurrency::detail {

void ContinuationCoreBase::claim() {
  if (!tryClaim()) fatalError("the continuation of " + name_ + " was resumed more than once");
}

void ContinuationCoreBase::deliver() noexcept {
  // An old value of true means the awaiter has already suspended; after false,
  // suspendUnlessDelivered() reads true and the coroutine never suspends.
  if (handoff_.exchange(true, std::memory_order_acq_rel)) awaiter_.resume();
}

void ContinuationCoreBase::deliverLater() noexcept {
  if (handoff_.exchange(true, std::memory_order_acq_rel)) {
    dispatch::Queue::global()->async([awaiter = awaiter_] { awaiter.resume(); });
  }
}

ContinuationCanary::~ContinuationCanary() {
  // A resumed continuation is already claimed, so nothing is reported.
  if (!core_->tryClaim()) return;
  reportDiagnostic("the continuation of " + core_->name() +
                   " was destroyed without being resumed; its task resumes with "
                   "ContinuationLeakedError");
  core_->setError(std::make_exception_ptr(ContinuationLeakedError(core_->name())));
  core_->deliverLater();
}

}  // namespace platform::concurrency::detail
