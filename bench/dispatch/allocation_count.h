// Counts the process's allocations through operator new, so that a benchmark
// can report allocations per operation: unlike its times, that figure does
// not depend on the machine's load.
#pragma once

namespace pexamo::bench {

// Allocations through operator new since the process started, all threads.
long allocationCount();

}  // namespace pexamo::bench
