// Fault to process end: a child with parked threads faults, with or without
// the recorder installed, and the parent times the fault (a timestamp the
// child leaves in shared memory just before it) to the child's end.
#pragma once

#include <string>

namespace pexamo::bench {

// Milliseconds from the fault to the child's end; a negative value when the
// child did not die of SIGSEGV. The recorder writes under directory.
double faultToExitMs(bool withRecorder, int threads, const std::string& directory);

}  // namespace pexamo::bench
