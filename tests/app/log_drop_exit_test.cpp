// The app ends while a dropped log is still being read or analysed, or while
// its result is still queued: the sheet goes first and the application
// object last, as in the app, and the process ends cleanly (no crash, nothing
// left running, nothing leaked). Each run is a child process (the end is the
// point).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QUrl>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/log_drop.h"
#include "tests/support/large_log.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

using pexamo::test::bytesReadSoFar;

enum class EndWhile { queued, reading, analysing, resultQueued };

// noexcept stands for main.
[[noreturn]] void endTheAppWhile(EndWhile when, const std::filesystem::path& log) noexcept {
  int argc = 1;
  char name[] = "log-drop-exit-test";
  char* argv[] = {name, nullptr};
  {
    QCoreApplication application(argc, argv);
    auto drop = std::make_unique<pexamo::LogDrop>();
    const std::uint64_t before = bytesReadSoFar();
    if (!drop->handleDrop({QUrl::fromLocalFile(QString::fromStdString(log.string()))})) {
      std::fprintf(stderr, "drop refused\n");
      std::_Exit(3);
    }
    switch (when) {
      case EndWhile::queued:
        break;
      case EndWhile::reading:
        while (bytesReadSoFar() - before < 8 * kMebibyte) {
        }
        break;
      case EndWhile::analysing:
        while (bytesReadSoFar() - before < std::filesystem::file_size(log)) {
        }
        break;
      case EndWhile::resultQueued:
        // Nothing takes the result in: no event is processed.
        while (pexamo::LogDrop::jobsUnderWay() != 0) {
        }
        break;
    }
    if (pexamo::LogDrop::jobsUnderWay() != (when == EndWhile::resultQueued ? 0 : 1)) {
      std::fprintf(stderr, "the job was not where it should be\n");
      std::_Exit(4);
    }
    drop.reset();
  }
  std::fprintf(stderr, "ended with %d jobs under way\n", pexamo::LogDrop::jobsUnderWay());
  std::exit(0);
}

TEST(LogDropExitDeathTest, TheAppEndsCleanlyWhateverTheJobIsDoing) {
  const pexamo::test::TempDir dir("pexamo-drop-exit");
  const auto large = dir / "large.log";
  std::string_view tail = pexamo::test::kHealthyExport;
  tail.remove_prefix(tail.find('\n') + 1);
  // No banner: once read, the analysis goes through all of it.
  pexamo::test::writeLargeLog(large, 200 * kMebibyte, 0, tail);
  const auto small = dir.writeFile("small.log", pexamo::test::kHealthyExport);
  struct Case {
    const char* name;
    EndWhile when;
    std::filesystem::path log;
  };
  for (const Case& c : {Case{"queued", EndWhile::queued, large},
                        Case{"reading", EndWhile::reading, large},
                        Case{"analysing", EndWhile::analysing, large},
                        Case{"result queued", EndWhile::resultQueued, small}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(endTheAppWhile(c.when, c.log), ::testing::ExitedWithCode(0),
                "ended with 0 jobs under way");
  }
}

}  // namespace
