// The SDK's SIGTERM handler beside a host's: a host that installs its own
// handler later and chains to the one it replaced finishes its shutdown.
#include "telemetry/rurere/sessions/termination_request.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace {

struct sigaction g_replaced;
volatile sig_atomic_t g_shutdownRequested = 0;

// A polite host: it lets the handler it replaced see the request, and shuts
// down in order once its handler has returned.
void hostShutdown(int signal) {
  if ((g_replaced.sa_flags & SA_SIGINFO) == 0 && g_replaced.sa_handler != SIG_DFL &&
      g_replaced.sa_handler != SIG_IGN) {
    g_replaced.sa_handler(signal);
  }
  g_shutdownRequested = 1;
}

// (Before, the SDK's handler put the default action back and raised the
// signal again: once the host's handler returned, the process ended with
// SIGTERM instead of shutting down.)
TEST(TerminationRequestTest, AHostHandlerThatChainsToOursFinishesItsShutdown) {
  std::optional<pexamo::test::TempDir> own;
  std::string directory;
  if (const char* inherited = std::getenv("RURERE_TERMINATION_TEST_DIR")) {
    directory = inherited;
  } else {
    directory = own.emplace("termination").path().string();
  }
  pexamo::test::ScopedTestEnvironment shared("RURERE_TERMINATION_TEST_DIR", directory.c_str());
  const std::string noted = directory + "/lastInForeground";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        rurere::watchTerminationRequest(noted);
        struct sigaction host {};
        host.sa_handler = hostShutdown;
        ::sigemptyset(&host.sa_mask);
        ::sigaction(SIGTERM, &host, &g_replaced);
        ::raise(SIGTERM);
        std::_Exit(g_shutdownRequested == 1 ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
  // The SDK's handler still noted the time of the request.
  EXPECT_TRUE(std::filesystem::exists(noted));
}

}  // namespace
