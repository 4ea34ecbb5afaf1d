// The on-disk store on real files in a private cache folder: layout, naming
// and listing order, the envelope limit with its delegate, the 90-day age-out
// under an injected clock, and the state files.
#include "telemetry/rurere/store/file_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "telemetry/rurere/app_state/app_state.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/errors.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;
using pexamo::test::readFile;
using pexamo::test::writeFile;

// The folder of each store is named after the hash of this string, so the layout test and the
// failed-creation test recompute the hash from it instead of spelling out a folder name.
constexpr const char* kDsn = "https://0123456789abcdef0123456789abcdef@example.invalid/42";

// Records what the store reports about deletions, in the order of the calls. The mutex guards the
// callbacks only; tests read the vectors directly, so they do so after the storing call that
// causes the deletions has returned.
class CountingDelegate final : public RurereFileManagerDelegate {
 public:
  void envelopeItemDeleted(RurereDataCategory category) override {
    const std::lock_guard lock(mutex_);
    // One entry for each deleted item, not for each envelope: an envelope with an event and an
    // attachment adds two.
    deleted.push_back(category);
  }
  void clientReportDeleted(const std::vector<RurereDiscardedEvent>& events) override {
    const std::lock_guard lock(mutex_);
    handedBack.insert(handedBack.end(), events.begin(), events.end());
  }
  std::vector<RurereDataCategory> deleted;
  std::vector<RurereDiscardedEvent> handedBack;

 private:
  std::mutex mutex_;
};

// A delegate that counts deleted items but forgets the deleted client
// reports cannot be made: the counts those reports carried would go
// without a word.
class DelegateWithoutClientReports : public RurereFileManagerDelegate {
 public:
  void envelopeItemDeleted(RurereDataCategory) override {}
};
// This holds only while clientReportDeleted is pure virtual in the interface. Giving it a default
// body there would make the class above concrete and stop the build here.
static_assert(std::is_abstract_v<DelegateWithoutClientReports>,
              "every store delegate must say what happens to a deleted client report");

// GoogleTest builds a new fixture for each test, so every test has its own cache folder, clock and
// log. Stores made within one test share all three, which lets a test open a second store on the
// same files.
class FileManagerTest : public ::testing::Test {
 protected:
  // Tests that are not about the limit rely on the default of 30 being more than they store. Only
  // the asynchronous age-out test passes a queue.
  std::shared_ptr<RurereFileManager> makeStore(
      std::uint64_t maxCacheItems = 30,
      std::shared_ptr<RurereDispatchQueueWrapper> queue = nullptr) {
    auto options = testing::optionsFor(dir_.path(), kDsn);
    options->maxCacheItems = maxCacheItems;
    std::optional<platform::Error> error;
    auto store = RurereFileManager::initWithOptions(*options, std::move(queue), env_.clock, &error);
    // An EXPECT, because GoogleTest's fatal ASSERT macros work only in functions that return void.
    EXPECT_TRUE(store) << (error ? error->description() : "");
    return store;
  }
  // Gives bare file names in the store's listing order; a caller that needs a path joins them to
  // envelopesPath().
  std::vector<std::string> envelopeNames(RurereFileManager& store) {
    return store.allFilesInFolder(store.envelopesPath());
  }

  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-store"};
};

TEST_F(FileManagerTest, BuildsThePerDsnLayoutAndRemovesTheOldEventsFolder) {
  const auto hash = RurereDsn::initWithString(kDsn)->getHash();
  const auto root = dir_ / "do.vododi" / hash;
  // Planted before the store exists, since it is the store's creation that must remove the folder.
  dir_.writeFile(fs::path("do.vododi") / hash / "events" / "old.json", "{}");

  const auto store = makeStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(hash.size(), 40u);
  EXPECT_EQ(store->basePath(), (dir_ / "do.vododi").string());
  EXPECT_EQ(store->rurerePath(), root.string());
  EXPECT_TRUE(fs::is_directory(root / "envelopes"));
  EXPECT_FALSE(fs::exists(root / "events"));
  const std::vector<std::pair<std::string, std::string>> files = {
      {store->currentSessionFilePath(), "session.current"},
      {store->crashedSessionFilePath(), "session.crashed"},
      {store->lastInForegroundFilePath(), "lastInForeground.timestamp"},
      {store->appStateFilePath(), "app.state"},
      {store->previousAppStateFilePath(), "previous.app.state"},
      {store->breadcrumbsFilePathOne(), "breadcrumbs.1.state"},
      {store->breadcrumbsFilePathTwo(), "breadcrumbs.2.state"},
      {store->previousBreadcrumbsFilePathOne(), "previous.breadcrumbs.1.state"},
      {store->previousBreadcrumbsFilePathTwo(), "previous.breadcrumbs.2.state"},
      {store->timezoneOffsetFilePath(), "timezone.offset"},
  };
  // Comparing whole paths also pins the place: each file lies directly in the folder of its DSN,
  // not in the shared base folder.
  for (const auto& [path, name] : files) EXPECT_EQ(path, (root / name).string());
  // The folder holds user data: private to the user.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(FileManagerTest, CreationFailsWithCode108WhenTheCacheFolderCannotHoldFolders) {
  // A regular file in the place of the folder makes creation fail whatever rights the user running
  // the test has; taking away write permission would not stop root.
  writeFile(dir_ / "blocked", "a file where the folder should be");
  auto options = testing::optionsFor(dir_ / "blocked", kDsn);
  std::optional<platform::Error> error;
  EXPECT_FALSE(RurereFileManager::initWithOptions(*options, nullptr, env_.clock, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "RurereErrorDomain");
  EXPECT_EQ(error->code(), 108);
  // The message names the deepest folder, the one for the DSN, although the obstacle sits two
  // levels above it.
  const auto expected =
      "Failed to create the directory at path " +
      (dir_ / "blocked" / "do.vododi" / RurereDsn::initWithString(kDsn)->getHash()).string() + ".";
  EXPECT_EQ(error->localizedDescription(), expected);
}

TEST_F(FileManagerTest, EnvelopesStoredInTheSameInstantListInStoringOrder) {
  const auto store = makeStore();
  std::vector<std::string> paths;
  // The clock stands still, so only the counter can order the names. Twelve envelopes take it past
  // 9, where unpadded numbers would sort wrongly as text, with "10" before "2".
  for (int i = 0; i < 12; ++i) {
    paths.push_back(store->storeEnvelope(*testing::envelopeOf({"event"}, std::to_string(i))));
  }
  const auto names = envelopeNames(*store);
  ASSERT_EQ(names.size(), 12u);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ((fs::path(store->envelopesPath()) / names[i]).string(), paths[i]);
  }
  // "<seconds with 6 decimals>-<counter, 5 digits>-<UUID upper case>.json"
  EXPECT_EQ(names[0].substr(0, 24), "1714979289.123000-00000-");
  // The time takes 17 characters and its hyphen one more, so the counter begins at offset 18. It
  // starts from 0, which gives the twelfth envelope 00011.
  EXPECT_EQ(names[11].substr(18, 6), "00011-");
  EXPECT_EQ(names[0].size(), 24u + 36u + 5u);
  // The search starts after the 24-character prefix and can run to the end of the name, as ".json"
  // has none of these letters.
  EXPECT_EQ(names[0].find_first_of("abcdef", 24), std::string::npos);

  const auto oldest = store->getOldestEnvelope();
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->path(), paths[0]);
  const auto envelope = RurereSerialization::envelopeWithData(oldest->contents());
  ASSERT_TRUE(envelope);
  // The payload carries the tag given to the first envelope, which shows that the contents, and
  // not only the path, belong to the oldest one.
  EXPECT_EQ(std::string(envelope->items()[0]->data().begin(), envelope->items()[0]->data().end()),
            R"({"n":0,"tag":"0"})");
  EXPECT_EQ(store->getAllEnvelopes().size(), 12u);
}

TEST_F(FileManagerTest, TheLimitDeletesTheOldestEnvelopesAndReportsTheirItems) {
  const auto store = makeStore(3);
  const auto delegate = std::make_shared<CountingDelegate>();
  store->setDelegate(delegate);
  const auto first = store->storeEnvelope(*testing::envelopeOf({"event", "attachment"}));
  store->storeEnvelope(*testing::envelopeOf({"transaction"}));
  store->storeEnvelope(*testing::envelopeOf({"session"}));
  // Three envelopes under a limit of three: reaching the limit deletes nothing, only going over it
  // does.
  EXPECT_TRUE(delegate->deleted.empty());

  const auto newest = store->storeEnvelope(*testing::envelopeOf({"profile"}));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(envelopeNames(*store).size(), 3u);
  // The fourth envelope pushes out the first, whose two items are reported in their order in the
  // envelope. The event counts as an error.
  EXPECT_EQ(delegate->deleted,
            (std::vector{RurereDataCategory::error, RurereDataCategory::attachment}));
  EXPECT_TRUE(fs::exists(newest));

  // With a limit of 0 the next store empties the folder, including the envelope it has just
  // written. Deletion runs from the oldest on, so the new item is the last one reported.
  store->setMaxEnvelopes(0);
  store->storeEnvelope(*testing::envelopeOf({"statsd"}));
  EXPECT_TRUE(envelopeNames(*store).empty());
  EXPECT_EQ(delegate->deleted.back(), RurereDataCategory::metricBucket);
}

TEST_F(FileManagerTest, ADeletedSessionInitIsMovedAndItsSessionItemNotCounted) {
  const auto store = makeStore(1);
  const auto delegate = std::make_shared<CountingDelegate>();
  store->setDelegate(delegate);
  const auto first = RurereSession::initWithReleaseName("app@1", "did");
  const auto later = first->copy();
  // Makes the copy a later state of the same session, so that the second envelope updates what the
  // first one began.
  later->incrementErrors();
  RurereEvent event(RurereEventLevel::error);
  // The event travels with the session so that the deleted envelope holds one item that must be
  // counted and one that must not.
  store->storeEnvelope(RurereEnvelope(
      RurereEnvelopeHeader::initWithId(event.eventId),
      {RurereEnvelopeItem::initWithEvent(event), RurereEnvelopeItem::initWithSession(*first)}));
  // The limit is 1, so this store deletes the envelope with the session's start. The init flag
  // must then turn up in the file that remains.
  store->storeEnvelope(*RurereEnvelope::initWithSession(*later));

  EXPECT_EQ(delegate->deleted, std::vector{RurereDataCategory::error});
  const auto remaining = store->getOldestEnvelope();
  ASSERT_TRUE(remaining);
  const auto envelope = RurereSerialization::envelopeWithData(remaining->contents());
  ASSERT_TRUE(envelope);
  const auto session = RurereSerialization::sessionWithData(envelope->items().back()->data());
  ASSERT_TRUE(session);
  EXPECT_EQ(session->flagInit(), true);
}

TEST_F(FileManagerTest, EnvelopesAgeOutAfterNinetyDaysInEveryDsnFolder) {
  const auto store = makeStore();
  const auto kept = store->storeEnvelope(*testing::envelopeOf({"event"}));
  // Neither the name nor the content follows the store's format: age comes from the file's
  // creation date, and the file belongs to a DSN this store was not made for.
  const auto otherDsn = dir_.writeFile("do.vododi/otherdsn/envelopes/1.json", "x");
  // Plain files beside the DSN folders, which the walk over those folders must pass over and leave
  // alone.
  writeFile(dir_ / "do.vododi" / ".DS_Store", "x");
  writeFile(dir_ / "do.vododi" / "plain-file", "x");

  // Creation dates come from the real file system while the store's clock is injected, so the
  // clock is set relative to the dates read here.
  const auto created = RurereFileManager::creationDate(kept);
  ASSERT_TRUE(created);
  const auto otherCreated = RurereFileManager::creationDate(otherDsn.string());
  ASSERT_TRUE(otherCreated);
  using std::chrono::seconds;
  // 90 days of 86400 seconds each.
  const auto ninetyDays = seconds(7776000);

  // Counted from the earlier date, so one file is exactly 90 days old and the other no older.
  // Exactly 90 days is still kept.
  env_.clock->set(std::min(*created, *otherCreated) + ninetyDays);
  store->deleteOldEnvelopesFromAllRurerePaths();
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(otherDsn));

  // Counted from the later date, so that both files are at least one second over the limit.
  env_.clock->set(std::max(*created, *otherCreated) + ninetyDays + seconds(1));
  store->deleteOldEnvelopesFromAllRurerePaths();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(otherDsn));
  EXPECT_TRUE(fs::exists(dir_ / "do.vododi" / ".DS_Store"));
  EXPECT_TRUE(fs::exists(dir_ / "do.vododi" / "plain-file"));
}

TEST_F(FileManagerTest, TheAsynchronousAgeOutRunsOnTheStoreQueue) {
  const auto queue = std::make_shared<RurereDispatchQueueWrapper>();
  const auto store = makeStore(30, queue);
  const auto path = store->storeEnvelope(*testing::envelopeOf({"event"}));
  // One day past the limit, set before the age-out is queued because the work may start at once on
  // the other thread.
  env_.clock->set(*RurereFileManager::creationDate(path) + std::chrono::hours(24 * 91));
  store->deleteOldEnvelopeItems();
  EXPECT_TRUE(pexamo::test::waitUntil([&] { return !fs::exists(path); }));
  // The age-out goes on after the removal (it logs, it walks the other
  // folders): it ends here, not in this test's folder and log once they go.
  queue->dispatchSync([] {});
}

TEST_F(FileManagerTest, PreviousBreadcrumbsComeLongerFileFirstAndSkipBrokenLines) {
  struct Case {
    int lines1, lines2;
    bool fileTwoFirst;
  };
  // The file with more lines comes first, and on a tie the second file does: 3 against 5 and 4
  // against 4 start with "b0", 5 against 3 with "a0".
  for (const auto& c : {Case{3, 5, true}, Case{4, 4, true}, Case{5, 3, false}}) {
    // Each round opens a store on the same folder, so the move must replace the previous files of
    // the round before. All rounds total 8 crumbs; files left over from an earlier round would
    // show in the third as "b0" in front.
    const auto store = makeStore();
    const auto write = [](const std::string& path, int count, const std::string& tag) {
      std::string text;
      for (int i = 0; i < count; ++i) text += R"({"m":")" + tag + std::to_string(i) + "\"}\n";
      // Each file ends in one broken line, which leaves the comparison of their lengths as it was.
      // It must not become a crumb: 3 and 5 good lines give 8, not 10.
      writeFile(path, text + "not json\n");
    };
    write(store->breadcrumbsFilePathOne(), c.lines1, "a");
    write(store->breadcrumbsFilePathTwo(), c.lines2, "b");
    store->moveBreadcrumbsToPreviousBreadcrumbs();
    EXPECT_FALSE(fs::exists(store->breadcrumbsFilePathOne()));

    const auto crumbs = store->readPreviousBreadcrumbs();
    ASSERT_EQ(crumbs.size(), static_cast<std::size_t>(c.lines1 + c.lines2));
    const auto firstText = crumbs.front().toJSON().at("m").get<std::string>();
    EXPECT_EQ(firstText, c.fileTwoFirst ? "b0" : "a0") << c.lines1 << "/" << c.lines2;
  }
}

TEST_F(FileManagerTest, MovingStateWithoutACurrentFileLeavesNoPreviousFile) {
  const auto store = makeStore();
  // A leftover from an earlier run. If the move kept it when there is no current file, that old
  // state would pass for the state of the last run.
  writeFile(store->previousAppStateFilePath(), "{}");
  store->moveAppStateToPreviousAppState();
  EXPECT_FALSE(fs::exists(store->previousAppStateFilePath()));
  // A missing current file is a normal case and must not be logged as a failed move.
  EXPECT_FALSE(env_.log->contains("Failed to move"));
}

TEST_F(FileManagerTest, SmallStateFilesRoundTrip) {
  const auto store = makeStore();
  EXPECT_EQ(store->readTimezoneOffset(), std::nullopt);
  store->storeTimezoneOffset(-25200);
  EXPECT_EQ(readFile(store->timezoneOffsetFilePath()), "-25200");
  EXPECT_EQ(store->readTimezoneOffset(), -25200);
  // Text that only begins with a number is rejected whole, not read as 12.
  writeFile(store->timezoneOffsetFilePath(), "12abc");
  EXPECT_EQ(store->readTimezoneOffset(), std::nullopt);
  store->deleteTimezoneOffset();
  EXPECT_FALSE(fs::exists(store->timezoneOffsetFilePath()));

  const auto when = RurereDate(std::chrono::milliseconds(1714979289123));
  store->storeTimestampLastInForeground(when);
  EXPECT_EQ(readFile(store->lastInForegroundFilePath()), "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(store->readTimestampLastInForeground(), when);
  // A time without a fraction is accepted too and read as zero milliseconds, hence 1714979289000
  // below.
  writeFile(store->lastInForegroundFilePath(), "2024-05-06T07:08:09Z");
  EXPECT_EQ(store->readTimestampLastInForeground(),
            RurereDate(std::chrono::milliseconds(1714979289000)));
  store->deleteTimestampLastInForeground();
  EXPECT_EQ(store->readTimestampLastInForeground(), std::nullopt);

  const RurereAppState state("app@1", "14.1", "vendor", false, when);
  store->storeAppState(state);
  ASSERT_TRUE(store->readAppState());
  EXPECT_EQ(store->readAppState()->serialize(), state.serialize());
  store->moveAppStateToPreviousAppState();
  EXPECT_FALSE(store->readAppState());
  ASSERT_TRUE(store->readPreviousAppState());
  // The state was moved above, so only the previous file is left; this call must remove that one
  // as well.
  store->deleteAppState();
  EXPECT_FALSE(store->readPreviousAppState());
}

TEST_F(FileManagerTest, SessionsRoundTripAndUnparsableOnesStayOnDisk) {
  const auto store = makeStore();
  const auto session = RurereSession::initWithReleaseName("app@1", "did");
  store->storeCurrentSession(*session);
  const auto read = store->readCurrentSession();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sessionId(), session->sessionId());
  store->deleteCurrentSession();
  EXPECT_FALSE(store->readCurrentSession());

  // An unreadable session gives no result and a log line, but reading must not delete the file.
  writeFile(store->crashedSessionFilePath(), "this is not a session");
  EXPECT_FALSE(store->readCrashedSession());
  EXPECT_TRUE(fs::exists(store->crashedSessionFilePath()));
  EXPECT_TRUE(env_.log->contains("was not parsed as session."));
}

}  // namespace
}  // namespace rurere
