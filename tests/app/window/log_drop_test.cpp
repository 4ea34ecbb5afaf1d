// The troubleshooting sheet's dropped log, below the QML: which files are
// taken, the analysis off the GUI thread and the order of what comes back.
#include "app/log_drop.h"

#include <sys/stat.h>

#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "tests/app/window/window_fixture.h"

namespace pexamo::window_test {
namespace {

QUrl fileURL(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string()));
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

}  // namespace
}  // namespace pexamo::window_test
