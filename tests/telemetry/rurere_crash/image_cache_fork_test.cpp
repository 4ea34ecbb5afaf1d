// A child of fork() never hangs in the image cache, whatever the parent's
// other threads were doing in it at the fork: a program forks 200 times
// while one of its threads refreshes the cache in a loop, one names its
// frames, one loads and unloads a plugin through the wrappers with
// callbacks set (which fork too, now and then); every child refreshes,
// names its frames, hears a callback, loads through the wrapper and starts
// the cache again within a bound, or is counted stuck. No fork meets a
// thread of the program inside dlopen or dlclose: what such a thread
// leaves held in a child (in the loader, or a sanitizer's runtime around
// it) is out of the cache's reach.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/built_file.h"
#include "tests/support/process.h"

namespace image_cache_fork {
namespace {

long countIn(const std::string& text, const std::string& name) {
  const auto at = text.find(name + "=");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + name.size() + 1);
}

TEST(ImageCacheForkTest, AChildForkedWhileOtherThreadsUseTheCacheNeverHangs) {
  constexpr int kForks = 200;
  // The children run at once and share the processors with everything else
  // on the machine: the bound only says how long one that hangs is waited
  // for (the program returns as soon as all have ended).
  constexpr int kBoundSeconds = 60;
  pexamo::test::CommandOptions options;
  options.timeout = std::chrono::seconds(240);
  const auto result = pexamo::test::runCommand(
      {RURERE_CRASH_FORK_REFRESH_CHILD, RURERE_CRASH_TEST_PLUGIN,
       RURERE_CRASH_PLUGIN_WITHOUT_BUILD_ID, std::to_string(kForks), std::to_string(kBoundSeconds)},
      {}, options);
  ASSERT_TRUE(result.status().succeeded()) << result.status().describe() << "\n"
                                           << result.stdoutText << result.stderrText;
  const std::string& out = result.stdoutText;
  EXPECT_GE(countIn(out, "forks"), kForks) << out;
  EXPECT_EQ(countIn(out, "stuck"), 0) << out;
  EXPECT_EQ(countIn(out, "failed"), 0) << out << result.stderrText;
}

}  // namespace
}  // namespace image_cache_fork
