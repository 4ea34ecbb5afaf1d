// Peak memory of a large body received into memory, through the data
// request's raw handler (`response`) and its data handler (`responseData`),
// against raw libcurl writing into a vector, for bodies of 100 MiB and
// 300 MiB sent with and without a Content-Length.
//
// Each transfer runs in a fresh child process, which reports its resident
// high-water mark (VmHWM) after the completion ran, and its wall time, CPU
// time over all threads (getrusage(RUSAGE_SELF)) and context switches for the
// transfer alone. The peak of a body is the rise of the high-water mark over
// a run of the same kind with a 1-byte body, divided by the body's size.
// Rounds are interleaved (each round runs every case once, the variants of a
// case in a rotating order) and figures are medians over rounds with their
// spread (lowest and highest), and beside them the transfers' own wall
// times (the 1-byte rows give the fixed cost of a transfer). Raw libcurl
// reserves the announced length with the first bytes and fills that one
// buffer (trusting the length at once, as the library does not: there it is
// reserved once the bytes received prove a share of it, see ReceivedBody),
// and otherwise lets the vector grow.
//   bench_net_memory [rounds] [--load]
//     --load: four busy processes meanwhile
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bench/common/cost_meter.h"
#include "bench/common/process_usage.h"
#include "net/core/session.h"
#include "platform/dispatch/dispatch.h"
#include "tests/support/cpu_load.h"
#include "tests/support/fixtures.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace mainqueue = platform::dispatch::mainqueue;
constexpr std::size_t kMiB = 1 << 20;

// ---- The child: one transfer, then its figures on stdout. ----

struct Figures {
  bool ok = false;
  bool sized = false;  // the reply carried a Content-Length
  double hwmKiB = 0;
  double wall = 0;  // seconds
  double cpu = 0;   // seconds, all threads
  double switches = 0;
};

bool rawGet(const std::string& url, std::size_t expected, bool& sized) {
  struct Sink {
    CURL* curl;
    std::vector<std::uint8_t> body;
    bool reserved = false;
  } sink{curl_easy_init(), {}, false};
  curl_easy_setopt(sink.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(sink.curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      sink.curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
        auto* s = static_cast<Sink*>(user);
        if (!s->reserved) {
          s->reserved = true;
          curl_off_t length = -1;
          curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
          if (length > 0) s->body.reserve(static_cast<std::size_t>(length));
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        s->body.insert(s->body.end(), bytes, bytes + size * count);
        return size * count;
      });
  const bool ok = curl_easy_perform(sink.curl) == CURLE_OK && sink.body.size() == expected;
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  sized = length >= 0;
  curl_easy_cleanup(sink.curl);
  return ok;
}

bool sessionGet(const std::string& variant, const std::string& url, std::size_t expected,
                bool& sized) {
  const auto session = pneumatic::Session::make(platform::URLSessionConfiguration::ephemeral());
  bool done = false;
  bool ok = false;
  const auto request = session->request(url);
  if (variant == "response") {
    request->response(platform::dispatch::Queue::main(),
                      [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                        ok = r.value() && r.value()->size() == expected;
                        sized = r.response && r.response->expectedContentLength() >= 0;
                        done = true;
                      });
  } else {
    request->responseData(platform::dispatch::Queue::main(),
                          [&](const pneumatic::DataResponse<pneumatic::SharedBytes>& r) {
                            ok = r.value() && r.value()->size() == expected;
                            sized = r.response && r.response->expectedContentLength() >= 0;
                            done = true;
                          });
  }
  return mainqueue::runUntil([&] { return done; }, std::chrono::seconds(300)) && ok;
}

int child(const std::string& variant, const std::string& url, std::size_t expected) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto before = pexamo::bench::ProcessUsage::now();
  Figures f;
  f.ok = variant == "raw" ? rawGet(url, expected, f.sized)
                          : sessionGet(variant, url, expected, f.sized);
  const auto cost = pexamo::bench::ProcessUsage::now() - before;
  f.wall = cost.wallSeconds;
  f.cpu = cost.cpuSeconds;
  f.switches = cost.switches;
  f.hwmKiB = static_cast<double>(pexamo::bench::procStatusKiB("VmHWM:"));
  std::printf("%d %d %.0f %.6f %.6f %.0f\n", f.ok ? 1 : 0, f.sized ? 1 : 0, f.hwmKiB, f.wall, f.cpu,
              f.switches);
  std::fflush(stdout);
  // No teardown: the figures are out, and the body goes with the process.
  std::_Exit(0);
}

// ---- The parent: rounds of children. ----

Figures runChild(const std::string& variant, const std::string& url, std::size_t expected) {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string size = std::to_string(expected);
  std::vector<std::string> args = {"/proc/self/exe", "--child", variant, url, size};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    if (n < 0 && errno != EINTR) break;
  }
  close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Figures f;
  int ok = 0;
  int sized = 0;
  std::istringstream in(text);
  if (!(in >> ok >> sized >> f.hwmKiB >> f.wall >> f.cpu >> f.switches)) return {};
  f.sized = sized == 1;
  f.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double>& v, const char* format) {
  if (v.empty()) return "-";
  char text[128];
  std::snprintf(text, sizeof text, format, median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return text;
}

// One probe with raw libcurl: does the reply carry a Content-Length?
bool hasContentLength(const std::string& url) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_perform(curl);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(curl);
  return length >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return child(argv[2], argv[3], static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 10)));
  }
  int rounds = 3;
  bool load = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--load") == 0) {
      load = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Without a length: the same files through server-side includes, which
  // nginx sends chunked (the files hold no include directive).
  pexamo::test::NginxOptions options;
  options.extraServerDirectives =
      "    location /unsized/ {\n"
      "      ssi on;\n"
      "      ssi_types *;\n"
      "      rewrite ^/unsized/(.*)$ /$1 break;\n"
      "    }";
  const pexamo::test::NginxServer nginx(options);
  const std::vector<std::size_t> sizes = {1, 100 * kMiB, 300 * kMiB};
  for (const auto size : sizes) {
    nginx.addFile("body-" + std::to_string(size) + ".bin", std::string(size, 'b'));
  }
  auto url = [&](bool sized, std::size_t size) {
    return nginx.httpUrl(std::string(sized ? "/" : "/unsized/") + "body-" + std::to_string(size) +
                         ".bin");
  };
  for (const auto size : sizes) {
    if (!hasContentLength(url(true, size)) || hasContentLength(url(false, size))) {
      std::fprintf(stderr, "the server does not send the lengths this benchmark needs (%zu)\n",
                   size);
      return 1;
    }
  }

  std::optional<pexamo::test::CpuLoad> busy;
  if (load) busy.emplace(4);

  const std::array<std::string, 3> variants = {"raw", "response", "responseData"};
  // (sized, size, variant) -> one figure set per round.
  std::map<std::tuple<bool, std::size_t, std::string>, std::vector<Figures>> runs;
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    for (const bool sized : {true, false}) {
      for (const auto size : sizes) {
        for (std::size_t v = 0; v < variants.size(); ++v) {
          const auto& variant = variants[(v + static_cast<std::size_t>(r)) % variants.size()];
          const Figures f = runChild(variant, url(sized, size), size);
          // A reply of the wrong kind would measure the other case.
          failed = failed || !f.ok || f.sized != sized;
          runs[{sized, size, variant}].push_back(f);
        }
      }
    }
  }
  busy.reset();

  std::printf(
      "\n%d interleaved rounds%s, each transfer in a fresh process; median [lowest..highest]\n",
      rounds, load ? ", four busy processes" : "");
  std::printf(
      "peak: rise of VmHWM over the 1-byte run of the same kind, / body size "
      "(aim: <= 1.2 with a length, <= 1.5 without)\n");
  std::printf(
      "ms: the transfer's wall time; time, cpu, switches: ours / raw libcurl in the same "
      "round\n\n");
  for (const bool sized : {true, false}) {
    for (const auto size : sizes) {
      for (const auto& variant : variants) {
        const auto& mine = runs[{sized, size, variant}];
        const auto& base = runs[{sized, std::size_t{1}, variant}];
        const auto& raw = runs[{sized, size, std::string("raw")}];
        std::vector<double> peak, wall, cpu, switches, peakMiB, ms;
        for (std::size_t i = 0; i < mine.size(); ++i) {
          const double rise = (mine[i].hwmKiB - base[i].hwmKiB) * 1024.0;
          peak.push_back(rise / static_cast<double>(size));
          peakMiB.push_back(rise / kMiB);
          ms.push_back(mine[i].wall * 1000);
          if (variant == "raw") continue;
          wall.push_back(mine[i].wall / raw[i].wall);
          cpu.push_back(mine[i].cpu / std::max(raw[i].cpu, 1e-6));
          switches.push_back(mine[i].switches / std::max(raw[i].switches, 1.0));
        }
        if (size == 1) {
          // The fixed cost of a transfer: what the larger ones are measured over.
          std::printf("  1 B   %-15s %-13s %-48s %s ms", sized ? "with length" : "without length",
                      variant.c_str(), "", spread(ms, "%.1f [%.1f..%.1f]").c_str());
        } else {
          std::printf("%3zu MiB %-15s %-13s peak %s (+%s MiB)  %s ms", size / kMiB,
                      sized ? "with length" : "without length", variant.c_str(),
                      spread(peak, "%.3f [%.3f..%.3f]").c_str(),
                      spread(peakMiB, "%.0f [%.0f..%.0f]").c_str(),
                      spread(ms, "%.0f [%.0f..%.0f]").c_str());
        }
        if (variant != "raw") {
          std::printf("  time %s  cpu %s  switches %s", spread(wall, "%.2f [%.2f..%.2f]").c_str(),
                      spread(cpu, "%.2f [%.2f..%.2f]").c_str(),
                      spread(switches, "%.2f [%.2f..%.2f]").c_str());
        }
        std::printf("\n");
      }
    }
  }
  if (failed) {
    std::printf(
        "\nFAILED RUNS: some transfers did not deliver the whole body, or came with a "
        "length where none was wanted (or none where one was)\n");
  }
  curl_global_cleanup();
  return failed ? 1 : 0;
}
