// The updater: versions, the feed document, which feed addresses it uses, and
// checks against a real HTTP server (nginx) serving feeds.
#include "app/updater.h"

#include <QSignalSpy>
#include <QTest>
#include <fstream>

#include "app/update_feed.h"
#include "pexamo/deployment.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/nginx_server.h"

namespace pexamo::window_test {
namespace {

TEST(UpdateFeed, VersionsCompareNumericallyComponentByComponent) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"1.2.0", "1.2.0", 0}, {"1.2", "1.2.0", 0},    {"1.10.0", "1.9.9", 1},
      {"2", "1.99", 1},      {"0.1.0", "0.2.0", -1}, {"1.2.3.4", "1.2.3", 1},
      {"bad", "1.0", -1},    {"1.0", "1.0-beta", 1},
  };
  for (const auto& c : cases) {
    const int order = compareVersions(c.a, c.b);
    // Reduces the result to -1, 0 or 1, so only the sign that compareVersions returns matters, not
    // its size.
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
  }
  // Each component needs at least one digit and nothing but digits: signs, letters and surrounding
  // spaces fail the whole version. Nine components, or one component of ten digits, are refused as
  // well, though they are otherwise well formed.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "1.x", "-1", "1.2.3.4.5.6.7.8.9",
                          "1234567890", " 1.2", "1.2 "}) {
    EXPECT_FALSE(parseVersion(bad).has_value()) << bad;
  }
  EXPECT_EQ(parseVersion("0.10.3"), (std::vector<unsigned long>{0, 10, 3}));
}

TEST(UpdateFeed, DocumentNeedsAVersionAndAnHttpsDownloadPage) {
  // The notes member has no place in the entry; its presence must not make the document fail.
  EXPECT_EQ(parseUpdateFeed(R"({"version":"1.4.0","download_page":"https://example.com/get",
                                "notes":"ignored"})"),
            (UpdateFeedEntry{"1.4.0", "https://example.com/get"}));
  // The version has to be a JSON string, so the bare number 1.4 is badVersion even beside a good
  // page. The page has to be an absolute https address without user information. The last document
  // is one byte over the limit and holds only spaces, which is no JSON either: getting tooLarge
  // rather than malformed shows that the size is judged first.
  const struct {
    std::string document;
    UpdateFeedError error;
  } refused[] = {
      {"not json", UpdateFeedError::malformed},
      {R"(["1.0"])", UpdateFeedError::malformed},
      {R"({"download_page":"https://example.com"})", UpdateFeedError::badVersion},
      {R"({"version":1.4,"download_page":"https://example.com"})", UpdateFeedError::badVersion},
      {R"({"version":"1.4-beta","download_page":"https://example.com"})",
       UpdateFeedError::badVersion},
      {R"({"version":"1.4"})", UpdateFeedError::badDownloadPage},
      {R"({"version":"1.4","download_page":"http://example.com/get"})",
       UpdateFeedError::badDownloadPage},
      {R"({"version":"1.4","download_page":"file:///etc/passwd"})",
       UpdateFeedError::badDownloadPage},
      {R"json({"version":"1.4","download_page":"javascript:alert(1)"})json",
       UpdateFeedError::badDownloadPage},
      {R"({"version":"1.4","download_page":"https://user:pw@example.com/"})",
       UpdateFeedError::badDownloadPage},
      {R"({"version":"1.4","download_page":"/relative"})", UpdateFeedError::badDownloadPage},
      {R"({"version":"1.4","download_page":"https://1.2.3.4.example.com/x"})",
       UpdateFeedError::badDownloadPage},
      {std::string(kMaxUpdateFeedBytes + 1, ' '), UpdateFeedError::tooLarge},
  };
  for (const auto& c : refused) {
    UpdateFeedError error{};
    // Only the first 80 characters go into a failure message, which keeps the oversized document
    // out of the output.
    EXPECT_FALSE(parseUpdateFeed(c.document, &error).has_value()) << c.document.substr(0, 80);
    EXPECT_EQ(error, c.error) << c.document.substr(0, 80);
  }
}

TEST(UpdateFeed, FeedAddressesThatAreUsed) {
  // Over https an ordinary host will do; plain http is accepted here only for loopback hosts, in
  // IPv4, IPv6 or by name. The scheme may be in capitals.
  for (const char* usable : {"https://updates.example.com/feed.json", "http://127.0.0.1:8080/f",
                             "http://localhost/f", "http://[::1]:9/f", "HTTPS://Example.COM/f"}) {
    EXPECT_TRUE(isUsableUpdateFeedURL(usable)) << usable;
  }
  // Hosts under .invalid are refused whatever their case and with a trailing dot too.
  // 127.0.0.1.example.com merely begins like the loopback address, so the whole host has to be
  // compared, not its start.
  for (const char* unusable :
       {"", "https://updates.pexamo.invalid/appcast.json", "https://x.INVALID./f",
        "http://example.com/feed", "http://10.0.0.1/feed", "http://127.0.0.1.example.com/f",
        "ftp://127.0.0.1/f", "https://user@example.com/f", "not a url", "file:///tmp/feed"}) {
    EXPECT_FALSE(isUsableUpdateFeedURL(unusable)) << unusable;
  }
}

// Runs updaters against one nginx held for the whole suite. Published feeds and the access log
// therefore outlast a single test: each test publishes under a file name of its own and compares
// request counts with an earlier reading. The opener belongs to the fixture object, so each test
// starts with nothing opened.
class UpdaterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { nginx_ = pexamo::test::NginxServer::shared(); }
  // Gives up the suite's hold on the server here instead of leaving it to the destruction of
  // statics at exit.
  static void TearDownTestSuite() { nginx_.reset(); }

  std::shared_ptr<Updater> updater(const std::string& feed, const std::string& version = "1.2.0") {
    return Updater::make({.feedURL = nginx_->httpUrl("/pexamo-updates/" + feed),
                          .currentVersion = version,
                          .urlOpener = opener_});
  }
  static void publish(const std::string& name, const std::string& document) {
    nginx_->addFile("pexamo-updates/" + name, document);
  }
  // Requests nginx has logged for the feeds.
  static int feedRequests() {
    // Reads the log from its start on each call, so the count includes requests made by earlier
    // tests.
    std::ifstream log(nginx_->accessLog());
    int count = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("/pexamo-updates/") != std::string::npos) ++count;
    }
    return count;
  }
  static bool finish(QSignalSpy& finished) {
    // Waiting runs the event loop, which lets the reply come in. A spy that already holds a signal
    // makes this return at once, so one used for a second check must be cleared first.
    return QTest::qWaitFor([&] { return finished.count() > 0; }, 15000);
  }

  static inline std::shared_ptr<pexamo::test::NginxServer> nginx_;
  std::shared_ptr<RecordingURLOpener> opener_ = std::make_shared<RecordingURLOpener>();
};

TEST_F(UpdaterTest, ANewerVersionIsAnnouncedAndItsPageOpenedOnRequest) {
  publish("newer.json", R"({"version":"1.10.0","download_page":"https://example.com/pexamo"})");
  const auto subject = updater("newer.json");
  EXPECT_TRUE(subject->isEnabled());
  EXPECT_FALSE(subject->openDownloadPage());  // nothing announced yet
  // The spies are connected before the check starts, so no signal can be missed.
  QSignalSpy available(subject.get(), &Updater::updateAvailable);
  QSignalSpy finished(subject.get(), &Updater::checkFinished);
  subject->checkForUpdatesInBackground();
  EXPECT_TRUE(subject->isChecking());
  ASSERT_TRUE(finish(finished));
  EXPECT_FALSE(subject->isChecking());
  ASSERT_EQ(available.count(), 1);
  EXPECT_EQ(available[0][0].toString(), "1.10.0");
  EXPECT_EQ(available[0][1].toString(), "https://example.com/pexamo");
  // Nothing is opened until the developer asks.
  EXPECT_TRUE(opener_->opened().empty());
  EXPECT_TRUE(subject->openDownloadPage());
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"https://example.com/pexamo"});
}

TEST_F(UpdaterTest, TheBackgroundCheckIsSilentTheMenuCommandAnswers) {
  // The feed's 1.2 equals the running 1.2.0, so there is nothing to announce.
  publish("same.json", R"({"version":"1.2","download_page":"https://example.com/pexamo"})");
  const auto subject = updater("same.json");
  QSignalSpy available(subject.get(), &Updater::updateAvailable);
  QSignalSpy upToDate(subject.get(), &Updater::upToDate);
  QSignalSpy failed(subject.get(), &Updater::checkFailed);
  QSignalSpy finished(subject.get(), &Updater::checkFinished);

  subject->checkForUpdatesInBackground();
  ASSERT_TRUE(finish(finished));
  // Counts cannot be negative, so a sum of zero means that none of the three was emitted.
  EXPECT_EQ(available.count() + upToDate.count() + failed.count(), 0);

  finished.clear();
  subject->checkForUpdates();
  ASSERT_TRUE(finish(finished));
  ASSERT_EQ(upToDate.count(), 1);
  // The signal carries the running version, 1.2.0, not the feed's shorter 1.2.
  EXPECT_EQ(upToDate[0][0].toString(), "1.2.0");
  EXPECT_EQ(available.count(), 0);
}

TEST_F(UpdaterTest, FailuresReachOnlyTheMenuCommand) {
  // The version 9.0 would be newer, but the plain http page makes the whole feed unusable, so this
  // ends as a failure and not as an update.
  publish("broken.json", R"({"version":"9.0","download_page":"http://example.com/plain"})");
  const struct {
    std::string feed;
    std::string text;
  } cases[] = {
      {"missing.json", "The update server answered with status 404."},
      {"broken.json", "The update feed could not be read."},
  };
  for (const auto& c : cases) {
    const auto subject = updater(c.feed);
    QSignalSpy failed(subject.get(), &Updater::checkFailed);
    QSignalSpy finished(subject.get(), &Updater::checkFinished);
    subject->checkForUpdatesInBackground();
    ASSERT_TRUE(finish(finished));
    EXPECT_EQ(failed.count(), 0) << c.feed;
    finished.clear();
    subject->checkForUpdates();
    ASSERT_TRUE(finish(finished));
    ASSERT_EQ(failed.count(), 1) << c.feed;
    EXPECT_EQ(failed[0][0].toString().toStdString(), c.text);
  }
}

TEST_F(UpdaterTest, AConnectionFailureIsReported) {
  // A loopback address over http passes the feed check, so the updater is enabled and the failure
  // comes from connecting. Only a text that is not empty is required, not its wording.
  const auto subject = Updater::make(
      {.feedURL = "http://127.0.0.1:1/feed.json", .currentVersion = "1.0", .urlOpener = opener_});
  QSignalSpy failed(subject.get(), &Updater::checkFailed);
  QSignalSpy finished(subject.get(), &Updater::checkFinished);
  subject->checkForUpdates();
  ASSERT_TRUE(finish(finished));
  ASSERT_EQ(failed.count(), 1);
  EXPECT_FALSE(failed[0][0].toString().isEmpty());
}

TEST_F(UpdaterTest, ACheckAskedForWhileOneRunsJoinsIt) {
  publish("join.json", R"({"version":"1.2.0","download_page":"https://example.com/pexamo"})");
  const int before = feedRequests();
  const auto subject = updater("join.json");
  QSignalSpy upToDate(subject.get(), &Updater::upToDate);
  QSignalSpy finished(subject.get(), &Updater::checkFinished);
  subject->checkForUpdatesInBackground();
  // Called before the event loop has run again, so the background check is still under way.
  // Joining must turn the silent check into one that answers, without a second request.
  subject->checkForUpdates();
  ASSERT_TRUE(finish(finished));
  // Leaves time for a second checkFinished to show up, if there were one.
  QTest::qWait(100);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(upToDate.count(), 1);  // the joined check answers the developer
  // nginx writes its log in a process of its own, so the line may appear after the reply; hence
  // the polling.
  EXPECT_TRUE(QTest::qWaitFor([&] { return feedRequests() == before + 1; }, 5000));
}

TEST_F(UpdaterTest, WithoutAUsableFeedUpdatesAreOff) {
  const int before = feedRequests();
  for (const std::string& feed :
       {std::string(), std::string("https://updates.pexamo.invalid/a.json"),
        std::string("http://example.com/pexamo-updates/x.json")}) {
    const auto subject =
        Updater::make({.feedURL = feed, .currentVersion = "1.0", .urlOpener = opener_});
    EXPECT_FALSE(subject->isEnabled()) << feed;
    QSignalSpy failed(subject.get(), &Updater::checkFailed);
    QSignalSpy finished(subject.get(), &Updater::checkFinished);
    subject->checkForUpdatesInBackground();
    // Checked without waiting: with updates off, the background call returns without emitting
    // checkFinished.
    EXPECT_EQ(finished.count(), 0);
    subject->checkForUpdates();
    // The refusal is emitted inside the call itself, so no event loop is needed before reading it.
    ASSERT_EQ(failed.count(), 1);
    EXPECT_EQ(failed[0][0].toString(), "Updates are turned off in this build of Pexamo.");
    EXPECT_FALSE(subject->isChecking());
  }
  EXPECT_EQ(feedRequests(), before);
}

TEST_F(UpdaterTest, AReplyAfterTheUpdaterIsGoneIsDropped) {
  publish("late.json", R"({"version":"9.0","download_page":"https://example.com/pexamo"})");
  {
    // The test's only pointer to the updater ends with this block, right after the request was
    // started and before the event loop runs.
    const auto subject = updater("late.json");
    subject->checkForUpdates();
  }
  // The reply arrives on the main queue and finds nobody: no crash, no leak.
  QTest::qWait(300);
  SUCCEED();
}

TEST(UpdaterShared, OneUpdaterPerProcessOnTheDeploymentFeed) {
  const auto& first = updaterShared();
  // Compares addresses: both calls must return the same object, not two with equal settings.
  EXPECT_EQ(first.get(), updaterShared().get());
  // With the build's fake defaults (hosts under .invalid) updates are off.
  EXPECT_EQ(first->isEnabled(), isUsableUpdateFeedURL(deployment::kUpdateFeedUrl));
  EXPECT_EQ(first->currentVersion().toStdString(), deployment::kVersion);
}

}  // namespace
}  // namespace pexamo::window_test
