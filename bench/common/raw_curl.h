// The raw libcurl side of the benchmarks that measure a layer against it.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace pexamo::bench {

// GETs `url` once per iteration on one reused easy handle, discarding the
// body; sets the bytes processed and marks the run failed when a request fails.
void rawCurlGet(benchmark::State& state, const std::string& url);

}  // namespace pexamo::bench
