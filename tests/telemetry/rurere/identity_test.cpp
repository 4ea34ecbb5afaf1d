// Attachments, replay events, the SDK record and the installation
// identifier file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "telemetry/rurere/core/attachment.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/installation.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/replay_event.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {
namespace {

using platform::Value;

// Covers the two ways to build an attachment, from bytes in memory and from a file path. Each form
// leaves the other's source unset: a data attachment has no path, and a path attachment has null
// data. Without further arguments the content type stays unset and the kind is eventAttachment.
TEST(AttachmentTest, DataAndPathForms) {
  const auto bytes = std::make_shared<const RurereAttachment::Data>(RurereAttachment::Data{1, 2});
  const RurereAttachment data(bytes, "log.txt");
  // This compares the shared pointers, so the attachment must hold the very same buffer and not an
  // equal copy.
  EXPECT_EQ(data.data(), bytes);
  EXPECT_EQ(data.path(), std::nullopt);
  EXPECT_EQ(data.filename(), "log.txt");
  EXPECT_EQ(data.contentType(), std::nullopt);
  EXPECT_EQ(data.attachmentType(), RurereAttachmentType::eventAttachment);

  const RurereAttachment typed(bytes, "view.json", "application/json",
                               RurereAttachmentType::viewHierarchy);
  EXPECT_EQ(typed.contentType(), "application/json");
  EXPECT_EQ(attachment_type_name(typed.attachmentType()), "event.view_hierarchy");

  const auto path = RurereAttachment::initWithPath("/var/log/app/today.log");
  EXPECT_EQ(path.data(), nullptr);
  EXPECT_EQ(path.path(), "/var/log/app/today.log");
  EXPECT_EQ(path.filename(), "today.log");
  EXPECT_EQ(path.contentType(), std::nullopt);
  EXPECT_EQ(attachment_type_name(path.attachmentType()), "event.attachment");
  // The file name is the last path component. A path without a slash is used whole, and a trailing
  // slash is skipped, so "/dir/sub/" gives "sub" and not an empty name.
  EXPECT_EQ(RurereAttachment::initWithPath("plain").filename(), "plain");
  EXPECT_EQ(RurereAttachment::initWithPath("/dir/sub/").filename(), "sub");

  // A name that is passed in wins over the one derived from the path, which would be "x" here.
  const auto named = RurereAttachment::initWithPath("/tmp/x", "y.txt", "text/plain");
  EXPECT_EQ(named.filename(), "y.txt");
  EXPECT_EQ(named.contentType(), "text/plain");
}

TEST(AttachmentTest, TypeNames) {
  EXPECT_EQ(attachment_type_name(RurereAttachmentType::eventAttachment), "event.attachment");
  EXPECT_EQ(attachment_type_name(RurereAttachmentType::viewHierarchy), "event.view_hierarchy");
  // A number outside the named kinds still gets a usable name, the one of an ordinary event
  // attachment.
  EXPECT_EQ(attachment_type_name(static_cast<RurereAttachmentType>(7)), "event.attachment");
  EXPECT_EQ(attachment_type_from_name("event.view_hierarchy"), RurereAttachmentType::viewHierarchy);
  // Matching is case-sensitive. A name that is not recognised falls back to eventAttachment
  // instead of failing, so the same kind stands for both "ordinary" and "unknown".
  EXPECT_EQ(attachment_type_from_name("EVENT.VIEW_HIERARCHY"),
            RurereAttachmentType::eventAttachment);
  EXPECT_EQ(attachment_type_from_name("event.attachment"), RurereAttachmentType::eventAttachment);
  EXPECT_EQ(attachment_type_from_name(""), RurereAttachmentType::eventAttachment);
}

TEST(ReplayEventTest, TypeNames) {
  EXPECT_EQ(replay_type_name(RurereReplayType::buffer), "buffer");
  EXPECT_EQ(replay_type_name(RurereReplayType::session), "session");
  // The fallback for an unnamed value is "session", although a freshly made event has the type
  // buffer.
  EXPECT_EQ(replay_type_name(static_cast<RurereReplayType>(2)), "session");
}

// Fixes which keys an untouched event writes. The optional level and urls are left out altogether,
// while the trace and error lists are written as empty arrays. The replay id is the event's own
// id, not a separate one.
TEST(ReplayEventTest, MinimalReplayEvent) {
  const RurereReplayEvent event;
  const auto dict = event.serialize();
  EXPECT_EQ(*dict.find("type"), Value("replay_video"));
  EXPECT_FALSE(dict.contains("level"));
  EXPECT_FALSE(dict.contains("urls"));
  EXPECT_EQ(*dict.find("replay_start_timestamp"), Value(0.0));
  EXPECT_EQ(*dict.find("trace_ids"), Value::array());
  EXPECT_EQ(*dict.find("error_ids"), Value::array());
  EXPECT_EQ(*dict.find("replay_id"), *dict.find("event_id"));
  EXPECT_EQ(*dict.find("segment_id"), Value(0));
  EXPECT_EQ(*dict.find("replay_type"), Value("buffer"));
  EXPECT_EQ(*dict.find("platform"), Value("cocoa"));
}

TEST(ReplayEventTest, FilledReplayEvent) {
  RurereReplayEvent event;
  // The start is held as a point in time and written as seconds since the epoch with a fraction,
  // so 1500 ms becomes 1.5.
  event.replayStartTimestamp = RurereDate{} + std::chrono::milliseconds(1500);
  event.segmentId = 3;
  event.urls = std::vector<std::string>{"MainView", "Settings"};
  event.traceIds = {RurereId::initWithUUIDString("e621e1f8c36c495a93fc0c247a3e6e5f"),
                    RurereId::initWithUUIDString("")};
  event.replayType = RurereReplayType::session;
  event.level = RurereEventLevel::info;
  const auto dict = event.serialize();
  EXPECT_EQ(*dict.find("replay_start_timestamp"), Value(1.5));
  EXPECT_EQ(*dict.find("segment_id"), Value(3));
  EXPECT_EQ(*dict.find("urls"), Value::array({"MainView", "Settings"}));
  EXPECT_EQ(*dict.find("trace_ids"),
            Value::array({"e621e1f8c36c495a93fc0c247a3e6e5f", "00000000000000000000000000000000"}));
  EXPECT_EQ(*dict.find("replay_type"), Value("session"));
  EXPECT_EQ(*dict.find("level"), Value("info"));
  EXPECT_EQ(*dict.find("replay_id"), Value(event.eventId.rurereIdString()));
}

// The SDK name and version are static, so a change is seen by the whole process and outlives the
// test.
TEST(MetaTest, NameAndVersionAreReplaceable) {
  EXPECT_EQ(RurereMeta::sdkName(), "rurere.cocoa");
  EXPECT_EQ(RurereMeta::versionString(), "8.26.0");
  RurereMeta::setSdkName("rurere.hybrid");
  RurereMeta::setVersionString("1.2.3");
  EXPECT_EQ(RurereMeta::sdkName(), "rurere.hybrid");
  EXPECT_EQ(RurereMeta::versionString(), "1.2.3");
  // Puts the starting values back. Otherwise this test would fail at its first check when repeated
  // in the same process, and later tests would see the hybrid name.
  RurereMeta::setSdkName("rurere.cocoa");
  RurereMeta::setVersionString("8.26.0");
}

TEST(SdkInfoTest, Serialization) {
  EXPECT_EQ(RurereSdkInfo(std::nullopt, std::nullopt).serialize(),
            (Value::Dictionary{
                {"sdk",
                 Value::dictionary({{"name", ""},
                                    {"version", ""},
                                    {"packages", Value::dictionary({{"name", "carthage:getrurere/"},
                                                                    {"version", ""}})}})}}));
  const RurereSdkInfo info("rurere.cocoa", "8.26.0");
  // Package manager 2 picks the carthage pattern, the one getPackageName(2) returns. Its "%@" is
  // replaced by the SDK name, which makes "carthage:getrurere/rurere.cocoa" below.
  EXPECT_EQ(info.packageManager(), 2u);
  const auto sdk = *info.serialize().find("sdk");
  EXPECT_EQ(*sdk.find("name"), Value("rurere.cocoa"));
  EXPECT_EQ(*sdk.find("version"), Value("8.26.0"));
  EXPECT_EQ(*sdk.find("packages"), Value::dictionary({{"name", "carthage:getrurere/rurere.cocoa"},
                                                      {"version", "8.26.0"}}));
}

TEST(SdkInfoTest, PackageNames) {
  EXPECT_EQ(RurereSdkInfo::getPackageName(0), "spm:getrurere/%@");
  EXPECT_EQ(RurereSdkInfo::getPackageName(1), "cocoapods:getrurere/%@");
  EXPECT_EQ(RurereSdkInfo::getPackageName(2), "carthage:getrurere/%@");
  // Only 0, 1 and 2 have a pattern; the first index past them gives no value.
  EXPECT_EQ(RurereSdkInfo::getPackageName(3), std::nullopt);
}

TEST(SdkInfoTest, FromDictionaries) {
  // One input dictionary with the name and version expected from it; the first field only labels a
  // failure.
  struct Case {
    const char* name;
    Value::Dictionary dict;
    const char* sdkName;
    const char* version;
  };
  const Case cases[] = {
      {"both", {{"sdk", Value::dictionary({{"name", "n"}, {"version", "v"}})}}, "n", "v"},
      {"number name", {{"sdk", Value::dictionary({{"name", 5}})}}, "", ""},
      {"no sdk", {{"other", 1}}, "", ""},
      {"sdk not a dictionary", {{"sdk", "text"}}, "", ""},
  };
  for (const auto& c : cases) {
    const auto info = RurereSdkInfo::initWithDict(c.dict);
    EXPECT_EQ(info.name(), c.sdkName) << c.name;
    EXPECT_EQ(info.version(), c.version) << c.name;
  }
  // Defaults are applied field by field. The name 5 is not a string, so the default name stands in
  // for it, while the valid version "v" is kept over its default.
  const RurereSdkInfo defaults("default-name", "default-version");
  const auto mixed = RurereSdkInfo::initWithDict(
      {{"sdk", Value::dictionary({{"name", 5}, {"version", "v"}})}}, defaults);
  EXPECT_EQ(mixed.name(), "default-name");
  EXPECT_EQ(mixed.version(), "v");
  // Without an "sdk" dictionary even the defaults are not used.
  EXPECT_EQ(RurereSdkInfo::initWithDict({}, defaults).name(), "");
}

// Accepts only random (version 4) UUIDs in upper case: the third group must start with 4 and the
// fourth with 8, 9, A or B. A lower-case identifier is refused.
bool looksLikeUpperCaseUuid(const std::string& text) {
  // Static, so the pattern is compiled once and not at every call.
  static const std::regex pattern(
      "^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  return std::regex_match(text, pattern);
}

// The identifier is cached in the memory of each process, so a single process could not show that
// the file is read. A child creates it first, and this process then has to take it from disk.
TEST(InstallationTest, IdentifierIsStoredAndReadBackByAnotherProcess) {
  const pexamo::test::TempDir dir("rurere-installation");
  const std::string path = dir.path().string();
  EXPECT_EQ(RurereInstallation::installationFilePath(path), path + "/INSTALLATION");
  // The non-cached call only reads. It gives no value when there is no file, and creates none, or
  // the child below would find one already there.
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPathNonCached(path), std::nullopt);

  // Another process makes the identifier first.
  EXPECT_EXIT(
      {
        const auto id = RurereInstallation::idWithCacheDirectoryPath(path);
        _exit(looksLikeUpperCaseUuid(id) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const auto stored = RurereInstallation::idWithCacheDirectoryPathNonCached(path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(looksLikeUpperCaseUuid(*stored)) << *stored;

  // This process reads it, and keeps it even when the file changes.
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPath(path), *stored);
  // Overwriting the file separates the two calls: the cached one goes on returning the first
  // identifier, the non-cached one returns whatever the file holds now.
  pexamo::test::writeFile(dir / "INSTALLATION", "changed");
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPath(path), *stored);
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPathNonCached(path), "changed");
}

// The identifier follows the user across launches: no other user may read
// it, even where the host's umask would let them read its other files.
TEST(InstallationTest, IdentifierFileIsReadableByItsOwnerAlone) {
  // For a file created with mode 0666 these masks would leave 0644, 0664 and 0600, so the first
  // two would let others read it. Each round uses a new directory, because a cached identifier
  // would keep the file from being written again.
  for (const mode_t mask : {022, 002, 077}) {
    const pexamo::test::TempDir dir("rurere-installation");
    // The umask belongs to the whole process, so it is changed just around the call under test and
    // put back before anything can fail.
    const mode_t oldMask = ::umask(mask);
    const auto id = RurereInstallation::idWithCacheDirectoryPath(dir.path().string());
    ::umask(oldMask);
    EXPECT_TRUE(looksLikeUpperCaseUuid(id)) << id;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "INSTALLATION").c_str(), &st), 0);
    // The mask 07777 drops the file type bits of st_mode but keeps set-id and sticky bits, so
    // those must be clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << std::oct << mask;
  }
}

TEST(InstallationTest, ExistingOrEmptyFiles) {
  const pexamo::test::TempDir dir("rurere-installation");
  const auto existing = (dir / "existing").string();
  dir.writeFile("existing/INSTALLATION", "kept-identifier");
  // Stored text is returned as it is. It need not look like a UUID, so an identifier of another
  // form survives.
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPath(existing), "kept-identifier");

  const auto empty = (dir / "empty").string();
  dir.writeFile("empty/INSTALLATION", "");
  // An empty file counts as having no identifier: a new one is made and written into the same
  // file, which the last check reads back.
  const auto id = RurereInstallation::idWithCacheDirectoryPath(empty);
  EXPECT_TRUE(looksLikeUpperCaseUuid(id)) << id;
  EXPECT_EQ(pexamo::test::readFile(dir / "empty" / "INSTALLATION"), id);
}

TEST(InstallationTest, FailedWriteIsLoggedAndTheIdentifierStillUsed) {
  const pexamo::test::TempDir dir("rurere-installation");
  // Neither of the two directories exists, so the file cannot be created.
  const auto missing = (dir / "missing" / "deeper").string();
  std::vector<std::string> lines;
  std::string id;
  {
    // Errors logged, as before any configuration, whatever earlier tests
    // left configured.
    const rurere::testing::ScopedCollectedLog output(true, RurereEventLevel::error);
    id = RurereInstallation::idWithCacheDirectoryPath(missing);
    // Copied out while the collector is still in force; the checks below run after its scope has
    // ended.
    lines = output.log().lines();
  }
  EXPECT_TRUE(looksLikeUpperCaseUuid(id));
  // The second call finds no file either, so the same result can only come from memory. A failed
  // write must not give the process a new identifier at each call.
  EXPECT_EQ(RurereInstallation::idWithCacheDirectoryPath(missing), id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[error] [installation:"), std::string::npos);
  EXPECT_NE(
      lines[0].find("] Failed to store installationID file at path " + missing + "/INSTALLATION"),
      std::string::npos);
}

TEST(InstallationTest, ConcurrentCallersAgreeAndAsyncWarmsTheCache) {
  const pexamo::test::TempDir dir("rurere-installation");
  const std::string path = dir.path().string();
  auto queue = std::make_shared<RurereDispatchQueueWrapper>();
  RurereInstallation::cacheIDAsyncWithCacheDirectoryPath(path, queue);
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> ids(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value, since the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] { ids[i] = RurereInstallation::idWithCacheDirectoryPath(path); });
  }
  for (auto& thread : threads) thread.join();
  // Waits for the queue before the file is checked and the directory removed, as the warm-up may
  // still be using both.
  queue->dispatchSync([] {});
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // If two callers had each made an identifier, the file could hold one that was not handed out.
  // It must match what the threads got.
  EXPECT_EQ(pexamo::test::readFile(dir / "INSTALLATION"), ids[0]);
}

}  // namespace
}  // namespace rurere
