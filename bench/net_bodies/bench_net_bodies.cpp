// Large bodies through the library against raw libcurl and zlib, in one run:
// a 100 MB data request into memory, a 50 MB upload from memory, and the
// deflate compressor on a 10 MB body. Rounds are interleaved (each round runs
// every variant once, in turn) and the figures are medians over rounds of the
// per-round ratios, with their spread (lowest and highest). CPU time is over
// all threads (getrusage), context switches are voluntary plus involuntary,
// and peak memory is the rise of the resident high-water mark over the
// resident size before the run (Linux's clear_refs resets the mark).
//   bench_net_bodies [rounds] [--load] [--only=data|upload|deflate]
//     --load: four busy processes meanwhile; --only: one row (for profiling)
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/cost_meter.h"
#include "bench/common/process_usage.h"
#include "net/core/session.h"
#include "net/features/deflate_request_compressor.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/cpu_load.h"
#include "tests/support/fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mainqueue = platform::dispatch::mainqueue;
constexpr std::size_t kMiB = 1 << 20;

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, all threads
  double switches = 0;
  double peakMiB = 0;  // over the resident size before
  bool ok = true;
};

Sample measure(const std::function<bool()>& run) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before = pexamo::bench::procStatusKiB("VmRSS:");
  const auto usageBefore = pexamo::bench::ProcessUsage::now();
  Sample s;
  s.ok = run();
  const auto cost = pexamo::bench::ProcessUsage::now() - usageBefore;
  s.wall = cost.wallSeconds;
  s.cpu = cost.cpuSeconds;
  s.switches = cost.switches;
  s.peakMiB = static_cast<double>(pexamo::bench::procStatusKiB("VmHWM:") - before) / 1024.0;
  return s;
}

// Raw libcurl, one reused handle per kind of transfer.
struct RawCurl {
  CURL* handle = curl_easy_init();
  ~RawCurl() { curl_easy_cleanup(handle); }

  // `reserve`: the buffer is sized once beforehand, as a caller that knows
  // the length would do (the library reserves from the Content-Length).
  bool get(const std::string& url, std::vector<std::uint8_t>& into, std::size_t reserve = 0) {
    into.clear();
    into.reserve(reserve);
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &into);
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char* data, size_t size, size_t count, void* user) -> size_t {
          auto* v = static_cast<std::vector<std::uint8_t>*>(user);
          // As unsigned bytes: one memmove, not a converting loop.
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
          v->insert(v->end(), bytes, bytes + size * count);
          return size * count;
        });
    return curl_easy_perform(handle) == CURLE_OK;
  }
  bool post(const std::string& url, const std::vector<std::uint8_t>& body) {
    curl_easy_reset(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(
        handle, CURLOPT_WRITEFUNCTION,
        +[](char*, size_t size, size_t count, void*) -> size_t { return size * count; });
    long status = 0;
    const bool ok = curl_easy_perform(handle) == CURLE_OK;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return ok && status < 300;
  }
};

bool sessionGet(const std::string& url, std::size_t expected) {
  bool done = false;
  bool ok = false;
  pneumatic::Session::defaultSession()->request(url)->responseData(
      platform::dispatch::Queue::main(),
      [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
        ok = r.value() && r.value()->size() == expected;
        done = true;
      });
  return mainqueue::runUntil([&] { return done; }, std::chrono::seconds(120)) && ok;
}

bool sessionUpload(const std::string& url, const std::shared_ptr<const pneumatic::Bytes>& body) {
  bool done = false;
  bool ok = false;
  pneumatic::Session::defaultSession()->uploadData(body, url)->response(
      platform::dispatch::Queue::main(),
      [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
        ok = !r.error() && r.response && r.response->statusCode() < 300;
        done = true;
      });
  return mainqueue::runUntil([&] { return done; }, std::chrono::seconds(120)) && ok;
}

// Text-like data that compresses to about a quarter, as request bodies do.
std::vector<std::uint8_t> compressibleBody(std::size_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint32_t x = 12345;
  static const char* words[] = {"{\"id\":", "\"name\":\"", "\"value\":",  "},",
                                "true",     "null",        "\"items\":[", "]",
                                "alpha",    "beta",        "gamma",       "delta"};
  while (out.size() < size) {
    x = x * 1664525u + 1013904223u;
    const char* w = words[(x >> 8) % 12];
    out.insert(out.end(), w, w + std::strlen(w));
    const std::string n = std::to_string((x >> 12) % 100000);
    out.insert(out.end(), n.begin(), n.end());
  }
  out.resize(size);
  return out;
}

struct Row {
  std::vector<Sample> ours, raw;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const char* name, const Row& row, const char* aim) {
  std::vector<double> wall, cpu;
  bool ok = true;
  for (std::size_t i = 0; i < row.ours.size(); ++i) {
    wall.push_back(row.ours[i].wall / row.raw[i].wall);
    cpu.push_back(row.ours[i].cpu / std::max(row.raw[i].cpu, 1e-6));
    ok = ok && row.ours[i].ok && row.raw[i].ok;
  }
  auto med = [](const std::vector<Sample>& s, double Sample::*f) {
    std::vector<double> v;
    for (const auto& x : s) v.push_back(x.*f);
    return median(v);
  };
  std::printf("%-34s time %.3f [%.3f..%.3f]  cpu %.3f [%.3f..%.3f]  (%s)%s\n", name, median(wall),
              *std::min_element(wall.begin(), wall.end()),
              *std::max_element(wall.begin(), wall.end()), median(cpu),
              *std::min_element(cpu.begin(), cpu.end()), *std::max_element(cpu.begin(), cpu.end()),
              aim, ok ? "" : "  FAILED RUNS");
  std::printf(
      "%-34s ours: %.4f s, cpu %.4f s, %.0f switches, peak +%.0f MiB; raw: %.4f s, cpu %.4f "
      "s, %.0f switches, peak +%.0f MiB\n",
      "", med(row.ours, &Sample::wall), med(row.ours, &Sample::cpu),
      med(row.ours, &Sample::switches), med(row.ours, &Sample::peakMiB),
      med(row.raw, &Sample::wall), med(row.raw, &Sample::cpu), med(row.raw, &Sample::switches),
      med(row.raw, &Sample::peakMiB));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  bool load = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) {
      load = true;
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      only = argv[i] + 7;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  pexamo::test::NginxOptions options;
  options.extraServerDirectives = "    location = /discard { return 204; }";
  pexamo::test::NginxServer nginx(options);
  nginx.addFile("big.bin", std::string(100 * kMiB, 'b'));
  const std::string bigURL = nginx.httpUrl("/big.bin");
  const std::string discardURL = nginx.httpUrl("/discard");
  auto upload = std::make_shared<const pneumatic::Bytes>(50 * kMiB, std::uint8_t{'u'});
  const std::vector<std::uint8_t> uploadRaw(upload->begin(), upload->end());
  const auto deflateInput = compressibleBody(10 * kMiB);

  // The busy threads run in a child process: their CPU is not counted as
  // ours (getrusage(RUSAGE_SELF) covers this process's threads only).
  std::optional<pexamo::test::CpuLoad> busy;
  if (load) busy.emplace(4);

  RawCurl raw;
  std::vector<std::uint8_t> rawBody;
  // Warm-up: connections, the page cache, the allocator.
  raw.get(bigURL, rawBody);
  sessionGet(bigURL, 100 * kMiB);
  std::vector<std::uint8_t>().swap(rawBody);

  Row data, dataReserved, uploads, deflate;
  auto wanted = [&](const char* row) { return only.empty() || only == row; };
  for (int r = 0; r < rounds; ++r) {
    if (wanted("data")) {
      data.raw.push_back(measure([&] {
        std::vector<std::uint8_t> body;
        return raw.get(bigURL, body) && body.size() == 100 * kMiB;
      }));
      data.ours.push_back(measure([&] { return sessionGet(bigURL, 100 * kMiB); }));
      dataReserved.raw.push_back(measure([&] {
        std::vector<std::uint8_t> body;
        return raw.get(bigURL, body, 100 * kMiB) && body.size() == 100 * kMiB;
      }));
      dataReserved.ours.push_back(data.ours.back());
    }
    if (wanted("upload")) {
      uploads.raw.push_back(measure([&] { return raw.post(discardURL, uploadRaw); }));
      uploads.ours.push_back(measure([&] { return sessionUpload(discardURL, upload); }));
    }
    if (wanted("deflate")) {
      deflate.raw.push_back(measure([&] {
        uLongf length = compressBound(static_cast<uLong>(deflateInput.size()));
        std::vector<std::uint8_t> out(length);
        return compress2(out.data(), &length, deflateInput.data(),
                         static_cast<uLong>(deflateInput.size()), Z_DEFAULT_COMPRESSION) == Z_OK;
      }));
      {
        // The caller's own request, made before the timing starts.
        platform::URLRequest request(*platform::URL::parse(discardURL));
        request.httpMethod = "POST";
        request.httpBody = deflateInput;
        deflate.ours.push_back(measure([&] {
          auto result = pneumatic::DeflateRequestCompressor().compressedRequest(std::move(request));
          return static_cast<bool>(result.success());
        }));
      }
    }
  }
  busy.reset();

  std::printf("\n%d interleaved rounds%s; ratios are ours / raw, median [lowest..highest]\n",
              rounds, load ? ", four busy threads" : "");
  if (wanted("data")) {
    report("100 MB data request into memory", data, "aim: time <= 1.2");
    report("  against raw into a reserved buffer", dataReserved, "");
  }
  if (wanted("upload")) report("50 MB upload from memory", uploads, "aim: time <= 1/0.9, cpu <= 2");
  if (wanted("deflate")) report("deflate 10 MB vs compress2", deflate, "aim: <= 1.05");
  curl_global_cleanup();
  return 0;
}
