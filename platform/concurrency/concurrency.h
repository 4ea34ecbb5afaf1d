// The concurrency layer: coroutine tasks, cancellation, checked continuations,
// asynchronous streams and queue hops. Include this, or the one header needed.
#pragma once

#include "platform/concurrency/async_stream.h"
#include "platform/concurrency/cancellation.h"
#include "platform/concurrency/continuation.h"
#include "platform/concurrency/errors.h"
#include "platform/concurrency/queue_hop.h"
#include "platform/concurrency/task.h"
#include "platform/concurrency/task_context.h"
