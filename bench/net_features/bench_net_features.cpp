// Pipeline features against the raw work underneath: the deflate request
// compressor against zlib's compress2 on the same buffer, and encoding a
// 20-field multipart form against concatenating the same bytes by hand.
// Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/features/deflate_request_compressor.h"
#include "net/features/multipart_form_data.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Text that compresses like a JSON request body: repeated keys, varying values.
Bytes jsonLikeBody(std::size_t size) {
  Bytes body;
  body.reserve(size);
  std::uint64_t state = 88172645463325252ull;
  while (body.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::string record = "{\"id\":" + std::to_string(state % 100000) + ",\"name\":\"user-" +
                               std::to_string(state % 977) +
                               "\",\"active\":" + ((state & 1) ? "true" : "false") + "},";
    body.insert(body.end(), record.begin(), record.end());
  }
  body.resize(size);
  return body;
}

const Bytes& body(std::size_t size) {
  static std::map<std::size_t, Bytes> bodies;
  auto& b = bodies[size];
  if (b.empty()) b = jsonLikeBody(size);
  return b;
}

void BM_Deflate_Compressor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  platform::URLRequest request(*platform::URL::parse("https://example.invalid/upload"));
  request.httpMethod = "POST";
  request.httpBody = body(size);
  const pneumatic::DeflateRequestCompressor compressor;
  for (auto _ : state) {
    auto adapted = compressor.compressedRequest(request);
    benchmark::DoNotOptimize(adapted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Deflate_Compressor)->Arg(1 << 10)->Arg(1 << 20);

// The same level, with zlib's own header and trailer: the raw library's work.
void BM_Deflate_RawZlib(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const Bytes& in = body(size);
  for (auto _ : state) {
    uLongf length = compressBound(static_cast<uLong>(in.size()));
    Bytes out(length);
    compress2(out.data(), &length, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
    out.resize(length);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Deflate_RawZlib)->Arg(1 << 10)->Arg(1 << 20);

constexpr int kFields = 20;

std::string fieldName(int i) {
  return "field" + std::to_string(i);
}
std::string fieldValue(int i) {
  return "value number " + std::to_string(i) + " of the form, with some text in it";
}

void BM_Multipart_Form20(benchmark::State& state) {
  for (auto _ : state) {
    pneumatic::MultipartFormData form(platform::FileManager::defaultManager(), "bench.boundary");
    for (int i = 0; i < kFields; ++i) {
      const std::string value = fieldValue(i);
      form.appendData(Bytes(value.begin(), value.end()), fieldName(i));
    }
    auto encoded = form.encode();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Multipart_Form20);

// The same body, concatenated by hand.
void BM_Multipart_Concatenate20(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < kFields; ++i) {
      out += i == 0 ? "--bench.boundary\r\n" : "\r\n--bench.boundary\r\n";
      out += "Content-Disposition: form-data; name=\"" + fieldName(i) + "\"\r\n\r\n";
      out += fieldValue(i);
    }
    out += "\r\n--bench.boundary--\r\n";
    Bytes encoded(out.begin(), out.end());
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Multipart_Concatenate20);

// Remembers each benchmark's time per iteration for the summary.
class SummaryReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        medians_.insert(run.run_name.str());
      } else if (run.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = run.GetAdjustedRealTime();
      }
    }
  }

  void printRatio(const std::string& ours, const std::string& raw) const {
    const auto a = times_.find(ours);
    const auto b = times_.find(raw);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-32s / %-32s = %.2fx\n", ours.c_str(), raw.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Both sides must produce the same bytes, or the comparison means nothing.
  // Compressing the large body once also puts the allocator into the state
  // it keeps afterwards (zlib's buffers come from the heap, not fresh
  // mappings), so that neither side is measured in the other's state.
  {
    benchmark::DoNotOptimize(pneumatic::deflateEncoded(body(1 << 20)));
    const auto ours = pneumatic::deflateEncoded(body(1 << 10));
    Bytes raw(compressBound(1 << 10));
    uLongf length = raw.size();
    uncompress(raw.data(), &length, ours.success()->data(),
               static_cast<uLong>(ours.success()->size()));
    if (Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length)) != body(1 << 10)) {
      std::fprintf(stderr, "the compressor's output does not inflate to its input\n");
      return 1;
    }
  }
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nTime relative to the raw work (lower is better):\n");
  reporter.printRatio("BM_Deflate_Compressor/1024", "BM_Deflate_RawZlib/1024");
  reporter.printRatio("BM_Deflate_Compressor/1048576", "BM_Deflate_RawZlib/1048576");
  reporter.printRatio("BM_Multipart_Form20", "BM_Multipart_Concatenate20");
  benchmark::Shutdown();
  return 0;
}
