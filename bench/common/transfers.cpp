/*
 * Runs a transfer callback under the benchmark loop and, separately, lets one thread block until
 * others have reported enough completions, with a mutex guarding the shared count and failure
 * flag.
 */
#include "bench/common/transfers.h"

#include <cstdint>

namespace pexamo::bench {

void measureTransfers(benchmark::State& state, const char* failure,
                      const std::function<Transfer()>& once) {
  // Runs once untimed before the loop; its bytes are not counted, but its failure is.
  bool failed = !once().ok;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Transfer transfer = once();
    bytes += transfer.bytes;
    failed = failed || !transfer.ok;
  }
  if (failed) state.SkipWithError(failure);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void CompletionCounter::complete(bool failed) {
  std::lock_guard lock(mutex_);
  failed_ = failed_ || failed;
  ++completed_;
  changed_.notify_all();
}

void CompletionCounter::waitFor(int count) {
  std::unique_lock lock(mutex_);
  // Testing the running total means completions that arrived before this call still count.
  changed_.wait(lock, [&] { return completed_ >= count; });
}

bool CompletionCounter::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

}  // namespace pexamo::bench
