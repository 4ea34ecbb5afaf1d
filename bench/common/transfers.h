// Pieces the transfer benchmarks share around their measured loops: the
// warm-up-then-measure loop over one transfer, and the completion count a
// URL session delegate keeps for the benchmark thread to wait on.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace pexamo::bench {

// What one transfer delivered, and whether it went as expected.
struct Transfer {
  std::size_t bytes = 0;
  bool ok = true;
};

// Runs `once` one time untimed (warming the connection, the file system and
// the page cache), then once per iteration; the timed runs' bytes are the
// bytes processed. When any run, the warm-up included, is not ok the
// benchmark is marked failed with `failure`.
void measureTransfers(benchmark::State& state, const char* failure,
                      const std::function<Transfer()>& once);

// Counts the completions a URL session delegate reports, and whether any
// failed. The delegate's queue calls complete(); the benchmark thread waits.
class CompletionCounter {
 public:
  void complete(bool failed);
  // Blocks until `count` completions in all have been reported.
  void waitFor(int count);
  bool failed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0;
  bool failed_ = false;
};

}  // namespace pexamo::bench
