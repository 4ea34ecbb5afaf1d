// Default flags for the benchmarks that compare a layer with raw libcurl.
#pragma once

#include <string>
#include <vector>

namespace pexamo::bench {

// The arguments with repetitions and random interleaving added unless the
// caller chose otherwise. The machine is shared: a ratio between two
// benchmarks is only meaningful when both were measured across the same
// stretch of time, so their repetitions are interleaved and the medians
// compared (see RatioReporter). Keeps the strings; pass argc()/argv() on.
class DefaultFlags final {
 public:
  DefaultFlags(int argc, char** argv);
  int* argc() { return &argc_; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> arguments_;
  std::vector<char*> pointers_;
  int argc_ = 0;
};

}  // namespace pexamo::bench
