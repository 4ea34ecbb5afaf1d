// The troubleshooting sheet's dropped log: which files are taken, how they
// are read, the analysis off the GUI thread and which outcome is shown; below
// the QML, and through the sheet's drop area for the largest logs.
#include "app/log_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <variant>

#include "app/log_file_text.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/large_log.h"

namespace pexamo::window_test {
namespace {

using pexamo::test::bytesReadSoFar;
using ::testing::Contains;

QUrl fileURL(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// A file of `bytes` bytes that takes no room on disk (all of it a hole).
std::filesystem::path sparseFile(const pexamo::test::TempDir& dir, const std::string& name,
                                 std::int64_t bytes) {
  const auto path = dir / name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, bytes), 0);
  ::close(fd);
  return path;
}

constexpr std::size_t kMebibyte = std::size_t{1} << 20;

// A log of `mebibytes` MiB with no banner: lines of earlier output, each with
// labels' first characters in it, then the healthy export's lines. Read
// whole, it is one section, which the analysis searches from end to end for
// every label and marker.
std::filesystem::path bannerlessLog(const std::filesystem::path& path, std::size_t mebibytes) {
  std::string_view tail = pexamo::test::kHealthyExport;
  tail.remove_prefix(tail.find('\n') + 1);
  pexamo::test::writeLargeLog(path, mebibytes * kMebibyte, 0, tail);
  return path;
}

// The bundle identifier row's value of a report; empty when it has none.
std::string bundleIdentifierOf(const QVariantList& report) {
  for (const QVariant& row : report) {
    const QVariantMap map = row.toMap();
    if (map.value("title") == "Bundle ID") return map.value("value").toString().toStdString();
  }
  return {};
}

TEST(LogFileText, ReadsWholeFilesUpToTheLimitOfValidUTF8Only) {
  const pexamo::test::TempDir dir("pexamo-log-text");
  using Expected = std::variant<std::string, LogFileFailure>;
  struct Case {
    const char* name;
    std::string contents;
    std::int64_t maxBytes;
    Expected expected;
  };
  const std::string text = "- Device: iPhone15,2 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n";
  const std::vector<Case> cases{
      {"empty", "", 16, std::string()},
      {"at the limit", text, static_cast<std::int64_t>(text.size()), text},
      {"a byte over it", text, static_cast<std::int64_t>(text.size()) - 1,
       LogFileFailure::tooLarge},
      {"NUL bytes", std::string("a\0b", 3), 16, std::string("a\0b", 3)},
      {"a byte-order mark, kept", "\xef\xbb\xbf- OS:", 16, std::string("\xef\xbb\xbf- OS:")},
      {"the last code point", "\xf4\x8f\xbf\xbf", 16, std::string("\xf4\x8f\xbf\xbf")},
      {"a stray continuation byte", "ok \x80", 16, LogFileFailure::notUTF8},
      {"not UTF-8 at all", "\xff\xfe\xfd", 16, LogFileFailure::notUTF8},
      {"an overlong form", "\xc0\xaf", 16, LogFileFailure::notUTF8},
      {"an encoded surrogate", "\xed\xa0\x80", 16, LogFileFailure::notUTF8},
      {"beyond the last code point", "\xf4\x90\x80\x80", 16, LogFileFailure::notUTF8},
      {"cut inside a sequence at the end", "ok \xe2\x82", 16, LogFileFailure::notUTF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.writeFile("case.log", c.contents);
    auto result = readLogFileText(path, c.maxBytes);
    if (const auto* expected = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(result.isSuccess()) << describe(result.error());
      EXPECT_EQ(result.value(), *expected);
    } else {
      ASSERT_TRUE(result.isFailure());
      EXPECT_EQ(result.error(), std::get<LogFileFailure>(c.expected));
    }
  }
}

TEST(LogFileText, OnlyRegularFilesAreRead) {
  const pexamo::test::TempDir dir("pexamo-log-text");
  std::filesystem::create_directory(dir / "folder.log");
  // Put where a checked file was: opening it must not wait for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);
  for (const char* name : {"folder.log", "pipe.log", "missing.log"}) {
    SCOPED_TRACE(name);
    const auto result = readLogFileText(dir / name, kMaxLogFileBytes);
    ASSERT_TRUE(result.isFailure());
    EXPECT_EQ(result.error(), LogFileFailure::unreadable);
  }
}

TEST(LogFileText, AFileOverTheLimitIsRefusedFromItsSizeWithoutBeingRead) {
  const pexamo::test::TempDir dir("pexamo-log-text");
  const auto huge = sparseFile(dir, "huge.log", kMaxLogFileBytes + 1);
  const std::uint64_t before = bytesReadSoFar();
  const auto result = readLogFileText(huge, kMaxLogFileBytes);
  const std::uint64_t read = bytesReadSoFar() - before;
  ASSERT_TRUE(result.isFailure());
  EXPECT_EQ(result.error(), LogFileFailure::tooLarge);
  // Well under a page: /proc/self/io itself is most of it.
  EXPECT_LT(read, 4096u);
}

// The file is read and checked a piece at a time (4 MiB): a character cut
// by the end of a piece is checked whole, and a fault there is still found.
TEST(LogFileText, CharactersCutByThePiecesAreCheckedWhole) {
  const pexamo::test::TempDir dir("pexamo-log-text");
  constexpr std::size_t kPiece = 4 * kMebibyte;
  struct Case {
    std::string name;
    std::string sequence;
    std::vector<std::size_t> at;  // where it is put
    bool valid;
  };
  std::vector<Case> cases;
  const std::vector<std::size_t> boundaries{kPiece, 2 * kPiece};
  for (const auto& [name, sequence] :
       std::vector<std::pair<std::string, std::string>>{{"two bytes", "\xc3\xa9"},
                                                        {"three bytes", "\xe2\x82\xac"},
                                                        {"four bytes", "\xf0\x9f\x98\x80"}}) {
    for (std::size_t back = 1; back < sequence.size(); ++back) {
      std::vector<std::size_t> at;
      for (const std::size_t boundary : boundaries) at.push_back(boundary - back);
      cases.push_back({name + " cut after " + std::to_string(back), sequence, at, true});
    }
  }
  for (const std::size_t boundary : boundaries) {
    cases.push_back({"a stray continuation byte first", "\x80", {boundary}, false});
    cases.push_back({"a stray continuation byte last", "\x80", {boundary - 1}, false});
    cases.push_back({"a sequence cut short at the end", "\xe2\x82", {boundary - 2}, false});
    cases.push_back({"a sequence cut short across", "\xf0\x9f\x98", {boundary - 2}, false});
    cases.push_back({"an overlong form across", "\xc0\xaf", {boundary - 1}, false});
    cases.push_back({"an encoded surrogate across", "\xed\xa0\x80", {boundary - 1}, false});
    cases.push_back({"five continuation bytes", "\xe2\x82\xac\x80\x80", {boundary - 3}, false});
  }
  const auto path = dir / "pieces.log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " at " + std::to_string(c.at.front()));
    std::string text(2 * kPiece + 100, 'a');
    for (const std::size_t at : c.at) text.replace(at, c.sequence.size(), c.sequence);
    dir.writeFile("pieces.log", text);
    auto result = readLogFileText(path, kMaxLogFileBytes);
    if (c.valid) {
      ASSERT_TRUE(result.isSuccess()) << describe(result.error());
      EXPECT_TRUE(result.value() == text);
    } else {
      ASSERT_TRUE(result.isFailure());
      EXPECT_EQ(result.error(), LogFileFailure::notUTF8);
    }
  }
}

// Told to stop, the reader reads no further piece and lets go of the text;
// a StopCheck that never says stop changes nothing.
TEST(LogFileText, ToldToStopItReadsNoFurther) {
  const pexamo::test::TempDir dir("pexamo-log-text");
  const auto log = bannerlessLog(dir / "large.log", 64);
  int asked = 0;
  const auto result = readLogFileText(log, kMaxLogFileBytes, StopCheck([&] {
                                        ++asked;
                                        return false;
                                      }));
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.value().size(), 64 * kMebibyte);
  // Before taking the room for it, before every piece of 4 MiB, and once
  // more before the end.
  EXPECT_GE(asked, 64 / 4);
  for (const int stopAt : {1, 2, 5}) {
    SCOPED_TRACE("stopped at question " + std::to_string(stopAt));
    int questions = 0;
    const std::uint64_t before = bytesReadSoFar();
    const auto stopped =
        readLogFileText(log, kMaxLogFileBytes, StopCheck([&] { return ++questions >= stopAt; }));
    const std::uint64_t read = bytesReadSoFar() - before;
    ASSERT_TRUE(stopped.isFailure());
    EXPECT_EQ(stopped.error(), LogFileFailure::stopped);
    EXPECT_EQ(questions, stopAt);
    // At most the pieces read before the question that said stop, and
    // /proc/self/io.
    EXPECT_LE(read, static_cast<std::uint64_t>(stopAt - 1) * 4 * kMebibyte + 4096);
  }
}

TEST(LogDropText, IssuesGetBulletsOnlyWhenThereAreSeveral) {
  EXPECT_EQ(issueText({}), "");
  EXPECT_EQ(issueText({"Only **iOS** is supported."}), "Only **iOS** is supported.");
  EXPECT_EQ(issueText({"first", "second\nline"}), "• first\n• second\nline");
}

TEST(LogDropFiles, OnlyLocalLogFilesAreTaken) {
  const pexamo::test::TempDir dir("pexamo-drop");
  const auto log = dir.writeFile("device.log", "============ Brief Info ============\n");
  const auto text = dir.writeFile("notes.txt", "============ Brief Info ============\n");
  const auto unnamed = dir.writeFile("export", "plain words\n");
  std::filesystem::create_directory(dir / "folder.log");
  ASSERT_EQ(::mkfifo((dir / "pipe.log").c_str(), 0600), 0);

  EXPECT_EQ(firstLogFile({}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(text)}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(unnamed)}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(dir / "folder.log")}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(dir / "pipe.log")}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(dir / "missing.log")}), std::nullopt);
  EXPECT_EQ(firstLogFile({QUrl("https://example.com/device.log")}), std::nullopt);
  EXPECT_EQ(firstLogFile({fileURL(text), fileURL(log)}), QString::fromStdString(log.string()));
}

TEST(LogDropAnalysis, AnalysesAndAppliesInOrder) {
  const pexamo::test::TempDir dir("pexamo-drop");
  const auto log = dir.writeFile("device.log", sampleLog("com.example.app", "Varnel Mobile"));
  LogDrop drop;
  drop.setExpectedBundleIdentifier("com.example.app");
  drop.setExpectedActivationFlow("modern");
  EXPECT_EQ(drop.status(), "noAttachment");
  EXPECT_FALSE(drop.handleDrop({}));
  EXPECT_EQ(drop.status(), "noAttachment");

  std::vector<std::string> events;
  QObject::connect(&drop, &LogDrop::reportChanged, [&] { events.push_back("report"); });
  QObject::connect(&drop, &LogDrop::analysisApplied, [&] { events.push_back("applied"); });
  QObject::connect(&drop, &LogDrop::statusChanged,
                   [&] { events.push_back("status " + drop.status().toStdString()); });
  ASSERT_TRUE(drop.handleDrop({fileURL(log)}));
  EXPECT_EQ(drop.status(), "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }, 10000));
  EXPECT_EQ(events, (std::vector<std::string>{"status loading", "report", "applied",
                                              "status hasAttachment"}));
  const QVariantList rows = drop.report();
  ASSERT_EQ(rows.size(), 9);
  EXPECT_EQ(rows.front().toMap().value("title").toString(), "Platform");
  EXPECT_EQ(rows.back().toMap().value("title").toString(), "Activation Attempt");
  EXPECT_EQ(rows.back().toMap().value("value").toString(), "Found");
  for (const QVariant& row : rows) {
    EXPECT_TRUE(row.toMap().value("issues").toStringList().isEmpty())
        << row.toMap().value("title").toString().toStdString();
  }
  EXPECT_FALSE(drop.isError());
}

TEST(LogDropAnalysis, UnreadableFilesKeepTheReportAndStillCountAsAttached) {
  const pexamo::test::TempDir dir("pexamo-drop");
  const auto good = dir.writeFile("good.log", sampleLog("com.other.app"));
  const auto bad = dir.writeFile("bad.log", std::string("\xff\xfe\xfd not text", 12));
  LogDrop drop;
  drop.setExpectedBundleIdentifier("com.example.app");
  ASSERT_TRUE(drop.handleDrop({fileURL(good)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }, 10000));
  const QVariantList first = drop.report();
  ASSERT_FALSE(first.isEmpty());
  // Two issues would get bullets; the bundle row here has one.
  bool sawBundleIssue = false;
  for (const QVariant& row : first) {
    const QVariantMap map = row.toMap();
    if (map.value("title") == "Bundle ID") {
      sawBundleIssue = map.value("issues").toStringList().size() == 1 &&
                       !map.value("issueText").toString().startsWith("• ");
    }
  }
  EXPECT_TRUE(sawBundleIssue);

  QSignalSpy applied(&drop, &LogDrop::analysisApplied);
  ASSERT_TRUE(drop.handleDrop({fileURL(bad)}));
  EXPECT_EQ(drop.status(), "loading");
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }, 10000));
  EXPECT_EQ(applied.count(), 0);
  EXPECT_EQ(drop.report(), first);
}

TEST(LogDropAnalysis, ATextWithNothingToAnalyseIsAnError) {
  const pexamo::test::TempDir dir("pexamo-drop");
  const auto good = dir.writeFile("good.log", sampleLog());
  const auto empty = dir.writeFile("empty.log", "");
  LogDrop drop;
  ASSERT_TRUE(drop.handleDrop({fileURL(good)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }, 10000));
  ASSERT_FALSE(drop.report().isEmpty());
  ASSERT_TRUE(drop.handleDrop({fileURL(empty)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.isError(); }, 10000));
  EXPECT_TRUE(drop.report().isEmpty());
  drop.setIsError(false);
  EXPECT_FALSE(drop.isError());
}

// Two drops in a row, the second before the first has come back: whatever
// the second gives, the first's rows are never shown as attached.
TEST(LogDropAnalysis, OnlyTheNewestDropComesToAResult) {
  const pexamo::test::TempDir dir("pexamo-drop");
  const auto first = dir.writeFile("first.log", sampleLog("com.first.app"));
  const auto second = dir.writeFile("second.log", sampleLog("com.second.app"));
  const auto broken = dir.writeFile("broken.log", std::string("\xff\xfe\xfd not text", 12));
  struct Case {
    const char* name;
    std::filesystem::path newest;
    std::string bundleIdentifierShown;  // empty: no rows
    int analysesApplied;
  };
  for (const Case& c : {Case{"the newest analysed", second, "com.second.app", 1},
                        Case{"the newest not UTF-8", broken, "", 0}}) {
    SCOPED_TRACE(c.name);
    LogDrop drop;
    QSignalSpy applied(&drop, &LogDrop::analysisApplied);
    std::vector<std::string> shownWhenAttached;
    QObject::connect(&drop, &LogDrop::statusChanged, [&] {
      if (drop.status() == "hasAttachment") {
        shownWhenAttached.push_back(bundleIdentifierOf(drop.report()));
      }
    });
    ASSERT_TRUE(drop.handleDrop({fileURL(first)}));
    ASSERT_TRUE(drop.handleDrop({fileURL(c.newest)}));
    EXPECT_EQ(drop.status(), "loading");
    ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }, 10000));
    QTest::qWait(100);  // anything still queued comes in
    EXPECT_EQ(shownWhenAttached, std::vector<std::string>{c.bundleIdentifierShown});
    EXPECT_EQ(bundleIdentifierOf(drop.report()), c.bundleIdentifierShown);
    EXPECT_EQ(applied.count(), c.analysesApplied);
    EXPECT_EQ(drop.status(), "hasAttachment");
  }
}

// A drop superseded while its file is being read reads no further: the
// reading stops within a piece or two, and only the newer file comes to a
// result.
TEST(LogDropAnalysis, ASupersededDropStopsReading) {
  const pexamo::test::TempDir dir("pexamo-drop");
  constexpr std::size_t kSize = 400;
  const auto large = bannerlessLog(dir / "large.log", kSize);
  const auto small = dir.writeFile("small.log", sampleLog("com.small.app"));
  LogDrop drop;
  QSignalSpy applied(&drop, &LogDrop::analysisApplied);
  const std::uint64_t before = bytesReadSoFar();
  ASSERT_TRUE(drop.handleDrop({fileURL(large)}));
  // Watched closely, so that the newer drop comes while the reading is well
  // under way and far from its end.
  while (bytesReadSoFar() - before < 8 * kMebibyte) {
    ASSERT_EQ(LogDrop::jobsUnderWay(), 1) << "the large file's job ended before it was read";
  }
  ASSERT_TRUE(drop.handleDrop({fileURL(small)}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return LogDrop::jobsUnderWay() == 0; }, 60000));
  const std::uint64_t read = bytesReadSoFar() - before;
  EXPECT_LT(read, 64 * kMebibyte) << "read " << read / kMebibyte << " MiB of a " << kSize
                                  << " MiB file";
  ASSERT_TRUE(QTest::qWaitFor([&] { return drop.status() == "hasAttachment"; }));
  QTest::qWait(50);  // anything still queued comes in
  EXPECT_EQ(applied.count(), 1);
  EXPECT_EQ(bundleIdentifierOf(drop.report()), "com.small.app");
}

TEST(LogDropAnalysis, DestroyedWhileAnalysingDropsTheResult) {
  const pexamo::test::TempDir dir("pexamo-drop");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + " of earlier output\n";
  const auto log = dir.writeFile("big.log", big + sampleLog());
  for (int round = 0; round < 5; ++round) {
    auto drop = std::make_unique<LogDrop>();
    ASSERT_TRUE(drop->handleDrop({fileURL(log)}));
    drop.reset();
  }
  QTest::qWait(50);  // any queued result finds no receiver
  SUCCEED();
}

// The sheet's drop area with logs at and over the size limit.
class LargeLogDrop : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    launch(/*signedIn=*/true);
    model().setShowTroubleshooting(true);
    ASSERT_TRUE(
        waitFor([&] { return (sheet_ = topLevelWindow("troubleshootingSheet")) != nullptr; }));
    drop_ = object("logDrop", sheet_);
  }

  bool dropLog(const std::filesystem::path& path) {
    return dropFiles(item("dropArea", sheet_), {fileURL(path)});
  }
  QString status() const { return drop_->property("status").toString(); }
  QVariantList report() const { return drop_->property("report").toList(); }

  QQuickWindow* sheet_ = nullptr;
  QObject* drop_ = nullptr;
};

TEST_F(LargeLogDrop, ALogOfOneHundredTenMebibytesAndManyBannersGivesItsRows) {
  const auto log = dir_ / "appended-exports.log";
  pexamo::test::writeLargeLog(log, 110 * kMebibyte, 1'500'000,
                              sampleLog("com.example.app", "Varnel Mobile"));
  ASSERT_GT(static_cast<qint64>(std::filesystem::file_size(log)), 64 * 1024 * 1024);

  ASSERT_TRUE(dropLog(log));
  EXPECT_EQ(status(), "loading");
  // The sanitizer build is slow with it; this is no measure of speed.
  ASSERT_TRUE(waitFor([&] { return status() == "hasAttachment"; }, 240000));
  std::filesystem::remove(log);
  const QVariantList rows = report();
  ASSERT_EQ(rows.size(), 9);
  EXPECT_EQ(bundleIdentifierOf(rows), "com.example.app");
  EXPECT_EQ(rows.back().toMap().value("value").toString(), "Found");
  EXPECT_FALSE(drop_->property("isError").toBool());
  ASSERT_TRUE(waitFor([&] { return isShown("reportRow_Activation Attempt", sheet_); }));
  EXPECT_THAT(visibleTexts(sheet_->contentItem()), Contains(QStringLiteral("Log file attached.")));
}

TEST_F(LargeLogDrop, ALogOverTheLimitIsAttachedUnreadAndKeepsThePreviousRows) {
  ASSERT_TRUE(dropLog(dir_.writeFile("first.log", sampleLog("com.first.app"))));
  ASSERT_TRUE(waitFor([&] { return status() == "hasAttachment"; }));
  const QVariantList previous = report();
  ASSERT_EQ(bundleIdentifierOf(previous), "com.first.app");

  const auto huge = sparseFile(dir_, "huge.log", kMaxLogFileBytes + 1);
  QSignalSpy applied(drop_, SIGNAL(analysisApplied()));
  const std::uint64_t before = bytesReadSoFar();
  ASSERT_TRUE(dropLog(huge));
  EXPECT_EQ(status(), "loading");
  ASSERT_TRUE(waitFor([&] { return status() == "hasAttachment"; }));
  // Its type was told from its name and first bytes; the rest stayed unread.
  EXPECT_LT(bytesReadSoFar() - before, 4u * 1024 * 1024);
  QTest::qWait(50);
  EXPECT_EQ(applied.count(), 0);
  EXPECT_EQ(report(), previous);
  EXPECT_FALSE(drop_->property("isError").toBool());
  EXPECT_THAT(visibleTexts(sheet_->contentItem()), Contains(QStringLiteral("com.first.app")));
}

// The sheet closed while a log of 400 MiB is read or analysed: the sheet goes
// at once, the window's thread never stalls, and the job stops by itself
// within a second.
TEST_F(LargeLogDrop, ClosingTheSheetNeitherWaitsForNorKeepsTheJob) {
  const auto log = bannerlessLog(dir_ / "large.log", 400);
  struct Case {
    const char* name;
    // Closes 0.3 s after the drop, or once the whole file has been read.
    bool whileReading;
  };
  for (const Case& c : {Case{"while reading", true}, Case{"while analysing", false}}) {
    SCOPED_TRACE(c.name);
    if (sheet_ == nullptr) {
      model().setShowTroubleshooting(true);
      ASSERT_TRUE(
          waitFor([&] { return (sheet_ = topLevelWindow("troubleshootingSheet")) != nullptr; }));
      QTest::qWait(100);  // the new sheet settles
      drop_ = object("logDrop", sheet_);
    }
    const std::uint64_t before = bytesReadSoFar();
    ASSERT_TRUE(dropLog(log));
    ASSERT_EQ(LogDrop::jobsUnderWay(), 1);
    if (c.whileReading) {
      QTest::qWait(300);
    } else {
      ASSERT_TRUE(waitFor(
          [&] { return bytesReadSoFar() - before >= std::filesystem::file_size(log); }, 60000));
      QTest::qWait(50);
    }
    ASSERT_EQ(LogDrop::jobsUnderWay(), 1) << "the job had ended before the sheet was closed";

    // The longest time between two ticks of a 10 ms timer on the window's
    // thread, from before the close until 1.5 s after it.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestStall = 0;
    qint64 dropGoneAt = -1;
    // Also the context of the watch on the LogDrop below: should it outlive
    // this round (the fault looked for), its end must not reach these locals.
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
      const qint64 now = clock.elapsed();
      longestStall = std::max(longestStall, now - lastTick);
      lastTick = now;
    });
    ticks.start();
    QTest::qWait(50);

    QObject::connect(drop_, &QObject::destroyed, &ticks, [&] { dropGoneAt = clock.elapsed(); });
    const qint64 closedAt = clock.elapsed();
    click(item("closeButton", sheet_));
    sheet_ = nullptr;
    drop_ = nullptr;
    qint64 endedAt = -1;
    while (clock.elapsed() < closedAt + 1500) {
      QTest::qWait(5);
      if (endedAt < 0 && LogDrop::jobsUnderWay() == 0) endedAt = clock.elapsed();
    }
    ticks.stop();
    EXPECT_EQ(topLevelWindow("troubleshootingSheet"), nullptr);
    EXPECT_FALSE(model().showTroubleshooting());
    const std::string times = "closed at " + std::to_string(closedAt) +
                              " ms, the LogDrop gone at " + std::to_string(dropGoneAt) +
                              " ms, the job ended at " + std::to_string(endedAt) + " ms";
    EXPECT_LT(longestStall, 200) << "the window's thread stalled for " << longestStall << " ms; "
                                 << times;
    EXPECT_GE(dropGoneAt, 0) << "the sheet's LogDrop is still there";
    EXPECT_GE(endedAt, 0) << "the job still runs 1.5 s after the close; " << times;
    if (endedAt >= 0) {
      EXPECT_LT(endedAt - closedAt, 1000) << times;
    }
    ASSERT_TRUE(waitFor([&] { return LogDrop::jobsUnderWay() == 0; }, 120000));
  }
}

}  // namespace
}  // namespace pexamo::window_test
