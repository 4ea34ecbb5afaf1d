// The troubleshooting sheet's dropped log: which files are taken, how they
// are read, the analysis off the GUI thread and which outcome is shown; below
// the QML, and through the sheet's drop area for the largest logs.
#include "app/log_drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <cstdint>
#include <fstream>
#include <variant>

#include "app/log_file_text.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/large_log.h"

namespace pexamo::window_test {
namespace {

using ::testing::Contains;

QUrl fileURL(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

// Bytes this process has taken in through read(2) and its kin, every thread
// together (/proc/self/io).
std::uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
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
  constexpr std::size_t kMebibyte = std::size_t{1} << 20;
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

}  // namespace
}  // namespace pexamo::window_test
