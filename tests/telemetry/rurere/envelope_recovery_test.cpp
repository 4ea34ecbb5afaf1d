// Envelope files whose writer died between writing and renaming: what a
// start of the store renames into place, removes or leaves alone, on hand-made
// files; a writer killed while it captures, 50 times, followed each time by a
// start that sends what reached the disk to the endpoint stand-in; and the
// session-init migration killed at its rename.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/urlsession/configuration.h"
#include "platform/urlsession/url_session.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/store/envelope_files.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/http_transport.h"
#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/built_file.h"
#include "tests/support/process.h"
#include "tests/support/run_shares.h"
#include "tests/support/syscall_trace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere {
namespace {

namespace fs = std::filesystem;
using pexamo::test::readFile;
using pexamo::test::writeFile;

// header line, then items as "\n" item-header "\n" payload.
std::string envelopeText(const std::vector<std::string>& payloads) {
  std::string text = R"({"event_id":"0123456789abcdef0123456789abcdef"})";
  for (const auto& payload : payloads) {
    text += "\n{\"type\":\"event\",\"length\":" + std::to_string(payload.size()) + "}\n" + payload;
  }
  return text;
}

// A process id that no process has now: a child that ended and was reaped.
pid_t deadPid() {
  auto child = pexamo::test::Process::spawn({.argv = {"true"}});
  const pid_t pid = child.pid();
  child.waitFor(std::chrono::seconds(10));
  return pid;
}

void ageFile(const fs::path& path, std::chrono::seconds age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
  const timespec times[2] = {{static_cast<time_t>(seconds.count()), 0},
                             {static_cast<time_t>(seconds.count()), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(EnvelopeFilesTest, CompletenessNeedsEveryDeclaredLengthAndNothingAfter) {
  const std::string whole = envelopeText({R"({"a":1})", "xyz"});
  const struct {
    std::string text;
    bool complete;
  } cases[] = {
      {whole, true},
      {envelopeText({""}), true},
      {whole.substr(0, whole.size() - 1), false},  // last payload cut
      {whole + "\n", false},                       // a newline with no item after it
      {whole + "junk", false},
      {R"({"event_id":"0123456789abcdef0123456789abcdef"})", false},  // header alone
      {R"({"event_id":"01234)", false},
      {R"({"a":1})" "\n" R"({"type":"event"})" "\n{}", false},  // no declared length
      {R"({"a":1})" "\n" R"({"type":"event","length":2})", false},  // header cut before payload
      {R"({"a":1})" "\n" R"({"type":"event","length":-1})" "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.text.data());
    EXPECT_EQ(store::is_complete_envelope(std::span(bytes, c.text.size())), c.complete)
        << c.text;
  }
}

TEST(EnvelopeFilesTest, TemporaryNamesCarryTheFinalNameAndTheWriter) {
  const auto parsed = store::parse_temporary_envelope_name(".1700000000.000001-00001-AB.json.123.0a1b.tmp");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->finalName, "1700000000.000001-00001-AB.json");
  EXPECT_EQ(parsed->writer, 123);
  // Names written before the pid was part of them.
  const auto old = store::parse_temporary_envelope_name(".1700000000.5-00001-AB.json.0a1b2c.tmp");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->finalName, "1700000000.5-00001-AB.json");
  EXPECT_FALSE(old->writer);
  EXPECT_EQ(parsed->kind, store::EnvelopeWrite::create);
  // A new version of a stored envelope.
  const auto replacing =
      store::parse_temporary_envelope_name(".1700000000.5-00001-AB.json.123.0a1b.replace.tmp");
  ASSERT_TRUE(replacing);
  EXPECT_EQ(replacing->finalName, "1700000000.5-00001-AB.json");
  EXPECT_EQ(replacing->writer, 123);
  EXPECT_EQ(replacing->kind, store::EnvelopeWrite::replace);
  EXPECT_FALSE(store::parse_temporary_envelope_name("a.json"));
  EXPECT_FALSE(store::parse_temporary_envelope_name(".x.tmp"));
}

TEST(EnvelopeFilesTest, AStartFinishesOnlyWhatDeadWritersLeft) {
  const pexamo::test::TempDir dir("envelope-recovery");
  const fs::path folder = dir.path();
  const pid_t dead = deadPid();
  const pid_t alive = ::getppid();
  const std::string complete = envelopeText({R"({"n":1})"});
  const std::string cut = complete.substr(0, complete.size() - 2);
  const auto temporary = [](const std::string& name, std::optional<pid_t> pid) {
    return "." + name + (pid ? "." + std::to_string(*pid) : "") + ".0a1b2c3d.tmp";
  };
  enum class Outcome { renamed, removed, untouched };
  constexpr auto renamed = Outcome::renamed;
  constexpr auto removed = Outcome::removed;
  constexpr auto untouched = Outcome::untouched;
  const struct {
    std::string name;  // final name
    std::optional<pid_t> writer;
    std::string contents;
    std::chrono::seconds age;
    Outcome outcome;
  } cases[] = {
      {"01-dead-complete.json", dead, complete, std::chrono::seconds(0), renamed},
      {"02-dead-cut.json", dead, cut, std::chrono::seconds(0), removed},
      {"03-dead-trailing.json", dead, complete + "\n{", std::chrono::seconds(0),
       removed},
      {"04-alive-complete.json", alive, complete, std::chrono::seconds(0), untouched},
      {"05-alive-cut.json", alive, cut, std::chrono::seconds(0), untouched},
      // A live process an hour later is not the writer (its pid was reused).
      {"06-alive-old.json", alive, complete, std::chrono::hours(1), renamed},
      {"07-nopid-young.json", std::nullopt, complete, std::chrono::seconds(0),
       untouched},
      {"08-nopid-old.json", std::nullopt, cut, std::chrono::hours(1), removed},
      // This process is not writing it now: a dead writer had this pid.
      {"09-self.json", ::getpid(), complete, std::chrono::seconds(0), renamed},
  };
  for (const auto& c : cases) {
    const auto path = folder / temporary(c.name, c.writer);
    writeFile(path, c.contents);
    if (c.age.count() > 0) ageFile(path, c.age);
  }
  // A finished envelope of the same name is never replaced.
  writeFile(folder / "10-exists.json", "kept");
  writeFile(folder / temporary("10-exists.json", dead), complete);

  // A whole new version of an envelope that is gone (sent meanwhile) is
  // not put back: it would be sent again.
  const auto replacement = "11-replaced.json." + std::to_string(dead) + ".0a1b2c3d.replace.tmp";
  writeFile(folder / ("." + replacement), complete);

  const auto result = store::recover_interrupted_envelope_writes(folder);

  const auto names = namesIn(folder);
  EXPECT_FALSE(names.count("." + replacement));
  EXPECT_FALSE(names.count("11-replaced.json"));
  for (const auto& c : cases) {
    const auto temp = temporary(c.name, c.writer);
    switch (c.outcome) {
      case Outcome::renamed:
        EXPECT_TRUE(names.count(c.name)) << c.name;
        EXPECT_FALSE(names.count(temp)) << c.name;
        EXPECT_EQ(readFile(folder / c.name), c.contents) << c.name;
        break;
      case Outcome::removed:
        EXPECT_FALSE(names.count(c.name)) << c.name;
        EXPECT_FALSE(names.count(temp)) << c.name;
        break;
      case Outcome::untouched:
        EXPECT_FALSE(names.count(c.name)) << c.name;
        EXPECT_TRUE(names.count(temp)) << c.name;
        break;
    }
  }
  EXPECT_EQ(readFile(folder / "10-exists.json"), "kept");
  EXPECT_FALSE(names.count(temporary("10-exists.json", dead)));
  EXPECT_EQ(result.renamed.size(), 3u);
  EXPECT_EQ(result.removed.size(), 5u);
}

TEST(EnvelopeFilesTest, AFileBeingWrittenByThisProcessIsLeftAlone) {
  const pexamo::test::TempDir dir("envelope-inflight");
  // Writes in a loop on another thread while starts run here: no start may
  // take a temporary file of a live write for a leftover.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::thread writer([&] {
    const std::string data = envelopeText({std::string(256 * 1024, 'x')});
    for (int n = 0; !stop; ++n) {
      std::error_code ec;
      if (!store::write_envelope_file(dir.path(), "e" + std::to_string(n % 4) + ".json", data,
                                      &ec)) {
        ++failed;
      }
    }
  });
  for (int i = 0; i < 100; ++i) {
    const auto result = store::recover_interrupted_envelope_writes(dir.path());
    EXPECT_TRUE(result.renamed.empty());
    EXPECT_TRUE(result.removed.empty());
  }
  stop = true;
  writer.join();
  EXPECT_EQ(failed.load(), 0);
}

// MARK: a killed writer

class KilledWriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<RurereOptions> options() {
    auto options = testing::optionsFor(cache_.path(), endpoint_.dsn());
    options->maxCacheItems = 1000;
    return options;
  }

  // A transport over a fresh store, without the pause between envelopes.
  std::shared_ptr<RurereHttpTransport> transportOver(std::shared_ptr<RurereFileManager> store,
                                                     std::shared_ptr<RurereOptions> options) {
    auto date = std::make_shared<RurereCurrentDateProvider>();
    auto rateLimits = std::make_shared<RurereDefaultRateLimits>(
        RurereRetryAfterHeaderParser(RurereHttpDateParser{}, date), RurereRateLimitParser(date),
        date);
    RurereHttpTransport::Collaborators c;
    c.options = options;
    c.cachedEnvelopeSendDelay = 0;
    c.fileManager = std::move(store);
    c.requestManager = std::make_shared<RurereQueueableRequestManager>(session_);
    c.requestBuilder = std::make_shared<RurereNSURLRequestBuilder>();
    c.rateLimits = rateLimits;
    c.envelopeRateLimit = std::make_shared<RurereEnvelopeRateLimit>(rateLimits);
    c.dispatchQueueWrapper = std::make_shared<RurereDispatchQueueWrapper>(
        "rurere-http-transport", platform::dispatch::QueueKind::serial);
    c.dateProvider = date;
    return RurereHttpTransport::make(std::move(c));
  }

  pexamo::test::TempDir cache_{"killed-writer"};
  testing::ReportingEndpoint endpoint_;
  std::shared_ptr<platform::URLSession> session_ =
      platform::URLSession::make(platform::URLSessionConfiguration::ephemeral(), nullptr);
};

// An envelope as the writer child stores it, whole: its event's "n" and an
// attachment that names the same n.
bool isWholeWriterEnvelope(const std::string& bytes) {
  const auto envelope = RurereSerialization::envelopeWithData(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!envelope || envelope->items().size() != 2) return false;
  const auto& items = envelope->items();
  const auto event = nlohmann::json::parse(items[0]->data().begin(), items[0]->data().end(),
                                           nullptr, false);
  if (!event.is_object() || !event.contains("n")) return false;
  const std::string attachment(items[1]->data().begin(), items[1]->data().end());
  const std::string expected = "attachment " + std::to_string(event["n"].get<unsigned long>()) +
                               std::string(8 * 1024, 'p');
  return attachment == expected;
}

constexpr int kKillRuns = 50;
constexpr int kKillShares = 5;

class KilledWriterRuns : public KilledWriterTest, public ::testing::WithParamInterface<int> {};

TEST_P(KilledWriterRuns, AStartAfterAKillLeavesNoTemporaryFileAndSendsEveryCompleteEnvelope) {
  const auto opts = options();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMicroseconds(0, 20000);
  int temporaryLeft = 0;
  int temporaryComplete = 0;
  int expectedSent = 0;
  int runs = 0;
  for (const int run : pexamo::test::runsOfShare(kKillRuns, kKillShares, GetParam())) {
    ++runs;
    const pexamo::test::TempDir output("writer-output");
    auto child = pexamo::test::Process::spawn(
        {.argv = {RURERE_STORE_WRITER, cache_.path().string(), endpoint_.dsn()},
         .outputFile = output.path() / "out"});
    ASSERT_TRUE(pexamo::test::waitUntil([&] {
      return fs::exists(output.path() / "out") &&
             readFile(output.path() / "out").find("ready") != std::string::npos;
    })) << "run " << run;
    // Where the kill lands is left to chance, as with a real kill.
    std::this_thread::sleep_for(std::chrono::microseconds(killAfterMicroseconds(random)));
    child.signalGroup(SIGKILL);
    const auto status = child.waitFor(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    ASSERT_EQ(status->signal, SIGKILL);

    // What reached the disk: finished envelopes, and temporary files that
    // hold a whole envelope (the kill came between write and rename) or not.
    const fs::path folder =
        cache_.path() / "do.vododi" / opts->parsedDsn()->getHash() / "envelopes";
    std::set<std::string> expected;
    for (const auto& name : namesIn(folder)) {
      if (!name.starts_with(".")) {
        expected.insert(name);
        continue;
      }
      ++temporaryLeft;
      const auto parsed = store::parse_temporary_envelope_name(name);
      ASSERT_TRUE(parsed) << name;
      if (isWholeWriterEnvelope(readFile(folder / name))) {
        ++temporaryComplete;
        expected.insert(parsed->finalName);
      }
    }

    // The next start.
    const auto store = RurereFileManager::initWithOptions(*opts, nullptr, nullptr);
    ASSERT_TRUE(store);
    const auto after = namesIn(folder);
    for (const auto& name : after) EXPECT_FALSE(name.starts_with(".")) << "run " << run << ": " << name;
    EXPECT_EQ(after, expected) << "run " << run;

    const int before = endpoint_.receivedCount();
    const auto transport = transportOver(store, opts);
    ASSERT_EQ(transport->flush(60), RurereFlushResult::success)
        << "run " << run << ": " << endpoint_.receivedCount() - before << " of "
        << expected.size() << " received, " << namesIn(folder).size() << " files left";
    EXPECT_EQ(endpoint_.receivedCount() - before, static_cast<int>(expected.size()))
        << "run " << run;
    for (int n = before + 1; n <= endpoint_.receivedCount(); ++n) {
      EXPECT_TRUE(isWholeWriterEnvelope(testing::ReportingEndpoint::body(*endpoint_.received(n))))
          << "run " << run << ", request " << n;
    }
    EXPECT_TRUE(store->allFilesInFolder(folder).empty());
    expectedSent += static_cast<int>(expected.size());
  }
  EXPECT_EQ(endpoint_.receivedCount(), expectedSent);
  RecordProperty("temporary_files_left", temporaryLeft);
  RecordProperty("temporary_files_complete", temporaryComplete);
  std::printf("%d runs: %d temporary files left by kills, %d of them complete; %d envelopes sent\n",
              runs, temporaryLeft, temporaryComplete, expectedSent);
}

INSTANTIATE_TEST_SUITE_P(Shares, KilledWriterRuns, ::testing::Range(0, kKillShares));

// The session-init migration rewrites a stored envelope through a temporary
// file; killed at its rename, it leaves that file behind. The store neither
// lists nor sends it, and the next start removes it, also once the envelope
// it was rewriting has been sent: the stored envelope still held the whole
// session, and a leftover put in place then would be sent a second time.
// (Before, the leftover was named "<name>.tmp-XXXXXX": listed and sent as an
// envelope of its own, and never removed.)
TEST_F(KilledWriterTest, AMigrationKilledAtItsRenameLeavesNothingListedSentOrKept) {
  const auto opts = options();
  auto store = RurereFileManager::initWithOptions(*opts, nullptr, nullptr);
  ASSERT_TRUE(store);
  const fs::path folder = store->envelopesPath();
  const auto first = RurereSession::initWithReleaseName("app@1", "did");
  const auto later = first->copy();
  later->incrementErrors();
  const auto stored =
      fs::path(store->storeEnvelope(*RurereEnvelope::initWithSession(*later))).filename().string();
  // The envelope that carried the session's init flag, as the limit deletes it.
  const pexamo::test::TempDir input("migration-input");
  const auto deleted =
      RurereSerialization::dataWithEnvelope(*RurereEnvelope::initWithSession(*first));
  ASSERT_TRUE(deleted);
  writeFile(input / "deleted", std::string(deleted->begin(), deleted->end()));

  const auto trace = pexamo::test::traceSyscalls(
      {RURERE_STORE_WRITER, "migrate", folder.string(), (input / "deleted").string()},
      {.calls = "/^rename", .inject = "/^rename:signal=SIGKILL", .command = {}});
  if (!trace.traced) GTEST_SKIP() << trace.whyNot;
  ASSERT_EQ(trace.result.signal, SIGKILL) << trace.result.stderrText;
  const auto left = namesIn(folder);
  ASSERT_EQ(left.size(), 2u) << "the migration left no temporary file";
  ASSERT_TRUE(left.count(stored));

  EXPECT_EQ(store->allFilesInFolder(folder.string()), std::vector<std::string>{stored});
  EXPECT_EQ(store->getAllEnvelopes().size(), 1u);
  const int before = endpoint_.receivedCount();
  const auto transport = transportOver(store, opts);
  ASSERT_EQ(transport->flush(60), RurereFlushResult::success);
  EXPECT_EQ(endpoint_.receivedCount() - before, 1);
  EXPECT_FALSE(namesIn(folder).count(stored));

  store = RurereFileManager::initWithOptions(*opts, nullptr, nullptr);
  ASSERT_TRUE(store);
  EXPECT_TRUE(namesIn(folder).empty()) << *namesIn(folder).begin();
}

}  // namespace
}  // namespace rurere
