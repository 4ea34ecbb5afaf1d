// A session that nothing holds any more goes, with its transfer thread, as
// soon as its last task has ended: neither waits for the thread's idle poll.
// It holds on a loaded machine: busy processes on every processor, in a
// serial CTest entry of its own (tests/platform/urlsession/CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/platform/urlsession/recording_delegate.h"
#include "tests/support/cpu_load.h"
#include "tests/support/fixtures.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Transfer threads of this process, by the name they give themselves.
int transferThreads() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "url-transfer") ++count;
  }
  return count;
}

struct Case {
  const char* name;
  bool nginx;         // a kept-alive connection, rather than one closed by the server
  bool withDelegate;  // completion through the session's delegate, not a handler
};

TEST(SessionReleaseTest, ASessionWhoseOnlyTaskHasEndedGoesWithItsThreadAtOnce) {
  const auto httpbin = pexamo::test::HttpbinServer::shared();
  const auto nginx = pexamo::test::NginxServer::shared();
  const Case cases[] = {
      {"handler, connection closed", false, false},
      {"handler, connection kept", true, false},
      {"delegate, connection kept", true, true},
  };
  // Generous beside the few milliseconds it takes, even under a sanitizer;
  // the thread's idle poll lasts a second.
  constexpr auto kLimit = 100ms;
  constexpr int kRounds = 50;
  const pexamo::test::CpuLoad load;
  for (const auto& c : cases) {
    Clock::duration longest{};
    for (int round = 0; round < kRounds; ++round) {
      const int threadsBefore = transferThreads();
      std::weak_ptr<URLSession> weak;
      // Held by the handler, which a round that gives up waiting leaves behind.
      const auto ended = std::make_shared<std::atomic<bool>>(false);
      const auto delegate = std::make_shared<testing::RecordingDelegate>();
      {
        auto configuration = URLSessionConfiguration::ephemeral();
        configuration.urlCache = nullptr;
        const auto session = URLSession::make(configuration, c.withDelegate ? delegate : nullptr);
        weak = session;
        const URLRequest request(
            *URL::parse(c.nginx ? nginx->httpUrl("/headers") : httpbin->url("/bytes/2048")));
        std::shared_ptr<URLSessionDataTask> task;
        if (c.withDelegate) {
          task = session->dataTask(request);
        } else {
          task = session->dataTask(request, [ended](auto data, auto, auto error) {
            EXPECT_FALSE(error);
            EXPECT_TRUE(data && !data->empty());
            *ended = true;
          });
        }
        task->resume();
        if (c.withDelegate) {
          ASSERT_TRUE(delegate->waitForCompletion(*task)) << c.name;
          EXPECT_FALSE(delegate->record(*task).error) << c.name;
        } else {
          ASSERT_TRUE(pexamo::test::waitUntil([&] { return ended->load(); })) << c.name;
        }
      }
      // The task has ended and only the session's own machinery may hold it.
      const auto start = Clock::now();
      while ((!weak.expired() || transferThreads() > threadsBefore) && Clock::now() - start < 2s) {
        std::this_thread::sleep_for(1ms);
      }
      const auto took = Clock::now() - start;
      longest = std::max(longest, took);
      ASSERT_TRUE(weak.expired()) << c.name << ", round " << round;
      ASSERT_LT(took, kLimit) << c.name << ", round " << round << ": gone after "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                              << " ms";
    }
    std::printf("%s: longest %lld us\n", c.name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
  }
}

}  // namespace
}  // namespace platform
