// A stack trace taken on one of the SDK's rarely run paths. In an optimised
// build the compiler keeps such code apart from the rest (cold functions,
// and the cold parts it splits off others, go to .text.unlikely), and the
// SDK's frames there must be dropped from a stack trace as its other frames
// are. This entry lets the build and the tests check that for code that is
// placed there in every build.
//
// Any thread; as RurereStacktraceBuilder::buildStacktraceForCurrentThread.
#pragma once

#include <memory>

#include "telemetry/rurere/core/stacktrace.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"

namespace rurere {

// The calling thread's stack trace, built from a function of internal
// linkage in .text.unlikely; its top frame is the caller's.
std::shared_ptr<RurereStacktrace> stacktrace_from_cold_path(const RurereStacktraceBuilder& builder);

}  // namespace rurere
