// The SDK logger: default state, configuration, levels and the replaceable
// output.
#include "telemetry/rurere/core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {
namespace {

using CollectingOutput = rurere::testing::CollectedLog;

// Restores the process-wide logger after each test.
class LogTest : public ::testing::Test {
 protected:
  // The logger's state is static and outlives each test, so the flag and level are read here
  // before a test body can call configure. The output isn't saved: TearDown passes null instead of
  // an earlier one.
  void SetUp() override {
    previousDebug_ = RurereLog::isDebug();
    previousLevel_ = RurereLog::diagnosticLevel();
    RurereLog::setLogOutput(output_);
  }
  void TearDown() override {
    RurereLog::configure(previousDebug_, previousLevel_);
    RurereLog::setLogOutput(nullptr);
  }
  std::shared_ptr<CollectingOutput> output_ = std::make_shared<CollectingOutput>();
  bool previousDebug_ = true;
  RurereEventLevel previousLevel_ = RurereEventLevel::error;
};

TEST(LogDefaultsTest, ErrorsOnlyBeforeConfiguration) {
  // A fresh process, started anew rather than forked from this one, where
  // earlier tests have configured the logger: it has never been configured.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process can't hand gtest failures back to the parent, so it folds its findings into
  // the exit code. Three messages go in, and the warning lies below the default minimum of error,
  // which leaves exactly two lines.
  EXPECT_EXIT(
      {
        auto output = std::make_shared<CollectingOutput>();
        RurereLog::setLogOutput(output);
        const bool defaults =
            RurereLog::isDebug() && RurereLog::diagnosticLevel() == RurereEventLevel::error;
        RurereLog::logWithMessage("a warning", RurereEventLevel::warning);
        RurereLog::logWithMessage("an error", RurereEventLevel::error);
        RurereLog::logWithMessage("a fatal", RurereEventLevel::fatal);
        const auto lines = output->lines();
        const bool ok = defaults && lines.size() == 2 && lines[0] == "[Rurere] [error] an error" &&
                        lines[1] == "[Rurere] [fatal] a fatal";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The rows spell out one rule: a level passes when debug is on, the level isn't 0, and it is at
// least the minimum. With minimum warning, 2 is refused and 3 passes. With minimum none, 0 is
// still refused although it equals the minimum. With debug off, even 5 is refused.
TEST_F(LogTest, LevelFilter) {
  struct Case {
    bool debug;
    RurereEventLevel minimum;
    // A raw number, so a row can hold 6, which passes a fatal minimum because there is no upper
    // bound.
    std::uint32_t level;
    bool written;
  };
  const Case cases[] = {
      {true, RurereEventLevel::debug, 1, true},   {true, RurereEventLevel::debug, 5, true},
      {true, RurereEventLevel::debug, 0, false},  {true, RurereEventLevel::none, 0, false},
      {true, RurereEventLevel::none, 1, true},    {true, RurereEventLevel::warning, 2, false},
      {true, RurereEventLevel::warning, 3, true}, {true, RurereEventLevel::fatal, 4, false},
      {false, RurereEventLevel::debug, 5, false}, {false, RurereEventLevel::none, 1, false},
      {true, RurereEventLevel::fatal, 6, true},
  };
  for (const auto& c : cases) {
    RurereLog::configure(c.debug, c.minimum);
    EXPECT_EQ(RurereLog::willLogAtLevel(static_cast<RurereEventLevel>(c.level)), c.written)
        << c.debug << " " << static_cast<int>(c.minimum) << " " << c.level;
  }
}

TEST_F(LogTest, WritesCompleteLinesToTheOutput) {
  RurereLog::configure(true, RurereEventLevel::debug);
  EXPECT_TRUE(RurereLog::isDebug());
  EXPECT_EQ(RurereLog::diagnosticLevel(), RurereEventLevel::debug);
  EXPECT_EQ(RurereLog::logOutput(), output_);
  RurereLog::logWithMessage("Starting SDK...", RurereEventLevel::debug);
  // 9 is above the minimum, so the line is written, but it has no name of its own and is printed
  // as none. The real none on the next line is 0 and is dropped.
  RurereLog::logWithMessage("odd level", static_cast<RurereEventLevel>(9));
  RurereLog::logWithMessage("never", RurereEventLevel::none);
  EXPECT_EQ(output_->lines(), (std::vector<std::string>{"[Rurere] [debug] Starting SDK...",
                                                        "[Rurere] [none] odd level"}));
}

TEST_F(LogTest, MacroAddsTheCallSite) {
  RurereLog::configure(true, RurereEventLevel::debug);
  // The macro call must stay on the line directly below this one, or the expected call site no
  // longer matches.
  const int line = __LINE__ + 1;
  RURERE_LOG_WARNING("Something happened.");
  ASSERT_EQ(output_->lines().size(), 1u);
  EXPECT_EQ(output_->lines()[0],
            "[Rurere] [warning] [log_test:" + std::to_string(line) + "] Something happened.");
}

TEST_F(LogTest, MacroBuildsNoMessageWhenDisabled) {
  RurereLog::configure(false, RurereEventLevel::debug);
  int built = 0;
  // The counter shows whether the macro evaluated its argument. A plain function would build the
  // string before any level check could run.
  const auto message = [&] {
    ++built;
    return std::string("expensive");
  };
  RURERE_LOG_ERROR(message());
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(output_->lines().empty());
}

TEST(LogLocationTest, FileBaseNameWithoutExtension) {
  struct Case {
    const char* file;
    const char* expected;
  };
  // The directory goes first, then the text from the last dot on, so name.tar.gz keeps name.tar
  // and dots in directory names don't matter. A dot in first place is kept, or .hidden would
  // become empty.
  const Case cases[] = {
      {"/src/telemetry/RurereSDK.cpp", "[RurereSDK:201] m"},
      {"RurereSDK.mm", "[RurereSDK:201] m"},
      {"dir.with.dots/name.tar.gz", "[name.tar:201] m"},
      {"noextension", "[noextension:201] m"},
      {".hidden", "[.hidden:201] m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_message_with_location(c.file, 201, "m"), c.expected) << c.file;
  }
}

TEST_F(LogTest, ConcurrentLoggingAndConfiguration) {
  RurereLog::configure(true, RurereEventLevel::debug);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 0 reconfigures at 0, 50, 100 and 150 with the values already set, so no line may
        // be filtered and 4 times 200 gives exactly 800.
        if (t == 0 && i % 50 == 0) RurereLog::configure(true, RurereEventLevel::debug);
        RurereLog::logWithMessage("line", RurereEventLevel::info);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(output_->lines().size(), 800u);
}

// This doesn't use the fixture, whose SetUp would install a collecting output. The pattern is
// matched against the child's standard error.
TEST(LogOutputTest, DefaultOutputWritesToStandardError) {
  EXPECT_EXIT(
      {
        RurereLog::configure(true, RurereEventLevel::debug);
        RurereLog::logWithMessage("visible line", RurereEventLevel::info);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[Rurere\\] \\[info\\] visible line");
}

}  // namespace
}  // namespace rurere
