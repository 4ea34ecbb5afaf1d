// How a cancel reaches a request's task, for every request kind and for the
// session that brings a new task into line with a cancelled request.
#pragma once

#include <functional>

#include "net/core/request.h"

namespace pneumatic {

// Cancels `task`, the live last task of `request`, a cancelled request whose
// locked state is `state`: resumes it, so that a suspended transfer ends
// too, runs `cancelTask` and reports the task's cancellation on the
// request's underlying queue. The report is queued before the task is
// cancelled and runs only after the cancel, so that it always comes before
// the completion that the cancel brings.
void cancelLastTask(Request& request, Request::MutableState& state, const Request::TaskRef& task,
                    const std::function<void()>& cancelTask);

}  // namespace pneumatic
