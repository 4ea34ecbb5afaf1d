// Stored crash reports become events, and the crash wrapper reports the
// last launch. A child installs the recorder and dies of a null-pointer
// write in a named function; the test reads the report back through the
// facade and converts it: exception, mechanism, the crashed thread's stack
// and the debug images (their build ids as readelf shows them) must be
// those of the crash. Other children report whether their last launch
// crashed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "telemetry/rurere/crash/crash_report_converter.h"
#include "telemetry/rurere/crash/crash_wrapper.h"
#include "telemetry/rurere_crash/recording/report_store.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"
#include "tests/support/fault.h"
#include "tests/telemetry/rurere_crash/crash_child.h"
#include "tests/telemetry/rurere_crash/run_program.h"

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void rurere_event_test_null_write() {
  *pexamo::test::nullTarget() = 9;
}

namespace {

using platform::Value;
using rurere::RurereCrash;
using rurere::RurereCrashReportConverter;

constexpr const char* kDirectoryVariable = "RURERE_CRASH_EVENT_TEST_DIR";

[[noreturn]] void installAndCrash(const std::string& basePath) {
  RurereCrash facade(basePath);
  facade.setIntrospectMemory(false);
  if (!facade.install()) std::_Exit(3);
  rurere_event_test_null_write();
  std::_Exit(0);
}

// Exits with bit 0 set when the last launch crashed and bit 1 when the
// crash came after a positive time since the crash state began.
[[noreturn]] void installAndReportLastLaunch(const std::string& basePath) {
  RurereCrash facade(basePath);
  if (!facade.install()) std::_Exit(8);
  const auto wrapper = rurere::RurereCrashWrapper::sharedInstance();
  const int crashed = wrapper->crashedLastLaunch() ? 1 : 0;
  const int timed = wrapper->durationFromCrashStateInitToLastCrash() > 0 ? 2 : 0;
  facade.applicationWillTerminate();
  std::_Exit(crashed | timed);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The build id of an ELF file as readelf prints it, lower-case hex.
std::string buildIdOf(const std::string& path) {
  const std::string notes = runProgram({"readelf", "-n", path});
  const std::string marker = "Build ID: ";
  const std::size_t at = notes.find(marker);
  if (at == std::string::npos) return {};
  std::size_t end = at + marker.size();
  while (end < notes.size() && std::isxdigit(static_cast<unsigned char>(notes[end]))) ++end;
  return lower(notes.substr(at + marker.size(), end - at - marker.size()));
}

TEST(CrashReportEventTest, ACrashedChildsReportBecomesAnEventOfThatCrash) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them, so the recorder in "
                  "the child does not see the fault as it happens; the AddressSanitizer build "
                  "runs these crashes";
#endif
  SharedCrashDirectory directory(kDirectoryVariable);
  EXPECT_EXIT(installAndCrash(directory.path()), testing::KilledBySignal(SIGSEGV), "");

  report_store_initialize(
      RurereCrash::getBundleName().c_str(),
      (directory.path() + "/RurereCrash/" + RurereCrash::getBundleName() + "/Reports").c_str());
  RurereCrash facade(directory.path());
  auto reports = facade.allReports();
  ASSERT_EQ(reports.size(), 1u);

  RurereCrashReportConverter converter(reports[0], rurere::RurereInAppLogic({"rurere_test"}, {}));
  const auto event = converter.convertReportToEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->level, rurere::RurereEventLevel::fatal);
  ASSERT_TRUE(event->timestamp.has_value());
  const nlohmann::json serialized = Value(event->serialize()).toJSON();

  ASSERT_TRUE(event->exceptions.has_value());
  ASSERT_EQ(event->exceptions->size(), 1u);
  const auto& exception = *event->exceptions->front();
  EXPECT_EQ(exception.type, "SIGSEGV");
  // The value names the signal and ends with the diagnosis the facade added.
  EXPECT_EQ(exception.value->rfind("Signal 11, Code ", 0), 0u) << *exception.value;
  EXPECT_NE(exception.value->find(" >\nAttempted to dereference null pointer."), std::string::npos)
      << *exception.value;
  ASSERT_NE(exception.mechanism, nullptr);
  EXPECT_EQ(exception.mechanism->type, "signal");

  // The crashed thread's stack names the crashing function as its innermost
  // frame, marked in-app.
  ASSERT_TRUE(event->threads.has_value());
  std::shared_ptr<rurere::RurereThread> crashed;
  for (const auto& thread : *event->threads) {
    if (thread->crashed.value_or(false)) {
      ASSERT_EQ(crashed, nullptr) << "two crashed threads";
      crashed = thread;
    }
  }
  ASSERT_NE(crashed, nullptr) << serialized.dump(2);
  ASSERT_NE(crashed->stacktrace, nullptr);
  const auto& innermost = *crashed->stacktrace->frames.back();
  EXPECT_EQ(innermost.function, "rurere_event_test_null_write") << serialized.dump(2);
  EXPECT_EQ(innermost.inApp, true);
  ASSERT_NE(exception.stacktrace, nullptr);
  EXPECT_EQ(Value(exception.stacktrace->serialize()), Value(crashed->stacktrace->serialize()));
  EXPECT_EQ(exception.threadId, crashed->threadId);

  // Debug images: only images some frame points into, each with the build
  // id readelf reads from the file.
  std::set<std::string> frameImages;
  for (const auto& thread : *event->threads) {
    for (const auto& frame : thread->stacktrace->frames) frameImages.insert(*frame->imageAddress);
  }
  ASSERT_TRUE(event->debugMeta.has_value());
  ASSERT_FALSE(event->debugMeta->empty());
  bool sawExecutable = false;
  for (const auto& image : *event->debugMeta) {
    EXPECT_EQ(frameImages.count(*image->imageAddress), 1u) << *image->codeFile;
    ASSERT_TRUE(image->codeFile.has_value());
    if (*image->codeFile == innermost.package) {
      sawExecutable = true;
      const std::string buildId = buildIdOf(*image->codeFile);
      ASSERT_GE(buildId.size(), 32u) << *image->codeFile;
      std::string debugId = *image->debugID;
      debugId.erase(std::remove(debugId.begin(), debugId.end(), '-'), debugId.end());
      EXPECT_EQ(lower(debugId), buildId.substr(0, 32));
      EXPECT_EQ(image->imageAddress, innermost.imageAddress);
    }
  }
  EXPECT_TRUE(sawExecutable) << serialized.dump(2);
}

TEST(CrashReportEventTest, LastLaunchCrashedOnlyAfterACrashingChild) {
#if defined(PEXAMO_TSAN)
  GTEST_SKIP() << "ThreadSanitizer takes fatal signals first and defers them, so the recorder in "
                  "the child does not see the fault as it happens; the AddressSanitizer build "
                  "runs these crashes";
#endif
  SharedCrashDirectory directory(kDirectoryVariable);
  // A first clean launch, then a crash, then two clean launches.
  EXPECT_EXIT(installAndReportLastLaunch(directory.path()), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(installAndCrash(directory.path()), testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EXIT(installAndReportLastLaunch(directory.path()), testing::ExitedWithCode(3), "");
  EXPECT_EXIT(installAndReportLastLaunch(directory.path()), testing::ExitedWithCode(0), "");
}

}  // namespace
