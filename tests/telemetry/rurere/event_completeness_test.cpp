// What every event carries beyond what the app gave: the process's "os",
// "device" and "app" contexts (the hub enriches each scope it is given or
// makes), the culture names, the build number as "dist", the tracer's trace
// context in the envelope header, stacks that start in the caller rather
// than in the SDK, the continuous profiler's gate, and the device locale
// following a locale change.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/foundation/current_locale.h"
#include "platform/system/bundle.h"
#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/crash/crash_integration.h"
#include "telemetry/rurere/hub/hub.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/performance/profiling/profiler.h"
#include "telemetry/rurere/performance/trace_context.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere/threads/sdk_code.h"
#include "telemetry/rurere/threads/stack_entry_mapper.h"
#include "telemetry/rurere/threads/stacktrace_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/collected_log.h"
#include "tests/telemetry/rurere/hub_test_support.h"
#include "tests/telemetry/rurere_crash/crash_child.h"

// Outside the SDK's namespace and exported, like an app's function: the
// innermost frame of a stack taken from here must be this function, not the
// SDK code that took it.
namespace rurere_test_callers {

std::shared_ptr<rurere::RurereStacktrace> stackFromTheCaller();

// Kept out of line so that it has a frame of its own. If it were inlined, the innermost frame
// would carry the test's name and the symbol check in AStackTraceStartsInItsCaller would fail.
__attribute__((noinline)) std::shared_ptr<rurere::RurereStacktrace> stackFromTheCaller() {
  using namespace rurere;
  RurereStacktraceBuilder builder(
      std::make_shared<const RurereCrashStackEntryMapper>(std::make_shared<const RurereInAppLogic>(
          std::vector<std::string>{}, std::vector<std::string>{})));
  auto stack = builder.buildStacktraceForCurrentThread();
  // An empty barrier between the call and the return, so the call cannot become a tail call that
  // drops this function's frame.
  asm volatile("" ::: "memory");
  return stack;
}

}  // namespace rurere_test_callers

namespace rurere {
namespace {

using testing::ClientRig;
using testing::itemsOfType;

// Returns a pointer into storage, or null when the scope has no such context. The caller has to
// keep storage alive and must not reuse it while the pointer is in use.
const platform::ValueDictionary* contextOf(const RurereScope& scope, const std::string& name,
                                           platform::ValueDictionary& storage) {
  storage = scope.context();
  const auto* value = storage.find(std::string_view(name));
  return value ? value->dictionaryValue() : nullptr;
}

TEST(HubScopeEnrichment, TheGivenScopeAndTheScopeMadeOnFirstUseGetTheProcessContexts) {
  pexamo::test::TempDir cache("enrich");
  ClientRig rig(cache.path());
  const auto given = std::make_shared<RurereScope>();
  // Nothing is called on this hub afterwards, so constructing it must already be enough to enrich
  // the scope it was given.
  const auto withScope = std::make_shared<RurereHub>(rig.client, given);
  // Has no scope yet; the scope() call in the loop below makes it create one, which must come out
  // with the same contexts.
  const auto withoutScope = std::make_shared<RurereHub>(rig.client, nullptr);
  for (const auto& scope : {given, withoutScope->scope()}) {
    platform::ValueDictionary storage;
    const auto* os = contextOf(*scope, "os", storage);
    ASSERT_NE(os, nullptr);
    EXPECT_NE(os->find(std::string_view("name")), nullptr);
    EXPECT_NE(os->find(std::string_view("version")), nullptr);
    EXPECT_NE(os->find(std::string_view("kernel_version")), nullptr);
    // A second storage, because filling the first one again would invalidate the os pointer taken
    // from it.
    platform::ValueDictionary deviceStorage;
    const auto* device = contextOf(*scope, "device", deviceStorage);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device->find(std::string_view("arch")), nullptr);
    EXPECT_NE(device->find(std::string_view("memory_size")), nullptr);
    platform::ValueDictionary appStorage;
    const auto* app = contextOf(*scope, "app", appStorage);
    ASSERT_NE(app, nullptr);
    EXPECT_NE(app->find(std::string_view("app_name")), nullptr);
    EXPECT_NE(app->find(std::string_view("app_version")), nullptr);
    EXPECT_NE(app->find(std::string_view("app_start_time")), nullptr);
  }
}

TEST(HubScopeEnrichment, ACapturedMessageCarriesContextsCultureAndTheBuildNumber) {
  pexamo::test::TempDir cache("enrich-event");
  ClientRig rig(cache.path());
  const auto hub = std::make_shared<RurereHub>(rig.client, nullptr);
  hub->captureMessage("first");
  // Changed on the options the client already holds, so this also shows that the dist is looked up
  // at capture time and not fixed when the client is made.
  rig.options->dist = "from-options";
  hub->captureMessage("second");
  const auto events = itemsOfType(*rig.transport, "event");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& event : events) {
    const auto& contexts = event.at("contexts");
    EXPECT_TRUE(contexts.at("os").contains("kernel_version"));
    EXPECT_TRUE(contexts.at("device").contains("arch"));
    const auto& culture = contexts.at("culture");
    // value() falls back to the empty string for a missing key, so this fails for an absent name
    // as well as for an empty one. at() above throws when the culture context itself is missing.
    EXPECT_FALSE(culture.value("display_name", "").empty());
    EXPECT_FALSE(culture.value("calendar", "").empty());
  }
  // Without a dist of its own the event gets the bundle's build number;
  // the options' dist wins over it.
  EXPECT_EQ(events[0].value("dist", ""), platform::system::mainBundle().buildNumber);
  EXPECT_EQ(events[1].value("dist", ""), "from-options");
}

TEST(TracerTraceContext, EnvelopesOfATransactionAndOfAnEventItCoversCarryItsDecision) {
  pexamo::test::TempDir cache("trace-context");
  ClientRig rig(cache.path());
  // A rate of 1.0 samples each transaction, so the decision checked below does not depend on
  // chance.
  rig.options->setTracesSampleRate(1.0);
  const auto hub = std::make_shared<RurereHub>(rig.client, nullptr);
  const auto tracer = hub->startTransactionWithName("checkout", "ui.action", true);
  ASSERT_TRUE(tracer);
  // Captured before finish(), while the transaction is still running, so that it covers the event.
  hub->captureMessage("during checkout");
  tracer->finish();
  // Waits until the work queued before this empty block has run, so the transaction's envelope is
  // there when the transport is read.
  RurereDependencyContainer::sharedInstance()->dispatchQueueWrapper()->dispatchSync([] {});

  // Counts the envelopes checked, since the loop would otherwise pass without looking at anything
  // if none had been sent.
  int checked = 0;
  for (const auto& envelope : rig.transport->envelopes()) {
    const auto type = envelope->items().front()->header()->type();
    if (type != "event" && type != "transaction") continue;
    const auto& trace = envelope->header()->traceContext();
    ASSERT_TRUE(trace) << type;
    EXPECT_EQ(trace->traceId(), tracer->traceId()) << type;
    EXPECT_EQ(trace->transaction(), "checkout") << type;
    EXPECT_EQ(trace->sampled(), "true") << type;
    // The rate travels as text, and 1.0 is written as "1".
    EXPECT_EQ(trace->sampleRate(), "1") << type;
    EXPECT_EQ(trace->serialize().find(std::string_view("sample_rate"))->stringOr(""), "1");
    ++checked;
  }
  EXPECT_EQ(checked, 2);
}

TEST(SdkCode, SymbolNamesOfTheSdkAreToldFromOthers) {
  struct Case {
    const char* name;
    bool sdk;
  };
  // A mangled name puts each identifier's length before it, so "6rurere" is the SDK's namespace,
  // while "16rurereSomethingX" is another name that merely begins the same way. The std::function
  // handler starts in std and holds the SDK name further inside, so checking the start of the
  // symbol would miss it.
  const Case cases[] = {
      {"_ZN6rurere12RurereClient9sendEventEv", true},
      {"_ZNK6rurere9RurereHub5scopeEv", true},
      {"_ZNSt17_Function_handlerIFvvEZN6rurere9RurereHub3fooEvEUlvE_E9_M_invokeERKSt9_Any_data",
       true},
      {"rurere::RurereSDK::captureMessage(std::string const&)", true},
      {"_ZN16rurereSomethingX3fooEv", false},
      {"_ZN3app4mainEv", false},
      {"rurere_is_not_a_namespace", false},
      {"main", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sdk_symbol_name(c.name), c.sdk) << c.name;
  }
}

TEST(SdkCode, TheSdkCodeSectionHoldsTheSdkAndNotTheApp) {
  // The range is half-open: begin belongs to it and end does not. A begin of 0 means no such
  // section was found.
  const auto range = sdk_code_range();
  ASSERT_NE(range.begin, 0u) << "the build put the SDK's code in no section of its own";
  const auto sdkFunction = reinterpret_cast<std::uintptr_t>(&format_hex_address);
  EXPECT_TRUE(sdkFunction >= range.begin && sdkFunction < range.end);
  // One byte past the entry point, because addresses taken from a stack lie inside a function and
  // not at its start.
  EXPECT_TRUE(is_sdk_code_address(sdkFunction + 1));
  const auto testFunction =
      reinterpret_cast<std::uintptr_t>(&rurere_test_callers::stackFromTheCaller);
  EXPECT_FALSE(is_sdk_code_address(testFunction + 1));
}

TEST(SdkCode, AStackTraceStartsInItsCaller) {
  const auto stack = rurere_test_callers::stackFromTheCaller();
  ASSERT_TRUE(stack);
  ASSERT_FALSE(stack->frames.empty());
  // Frames run from the outermost call to the innermost, so the place where the stack was taken is
  // the last one.
  const auto& top = stack->frames.back();
  ASSERT_TRUE(top->instructionAddress);
  // Skips the leading "0x" before reading the rest as hexadecimal.
  const auto address = std::stoull(top->instructionAddress->substr(2), nullptr, 16);
  Dl_info info{};
  // A return address points behind the call and can already belong to the next function when the
  // call comes last. One byte back lies within the call itself.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(address - 1), &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  // The symbol is mangled, so the plain function name is searched for inside it.
  EXPECT_NE(std::string(info.dli_sname).find("stackFromTheCaller"), std::string::npos)
      << info.dli_sname;
}

TEST(ContinuousProfilerGate, StartAndStopAreRefusedWithoutTheOption) {
  const testing::ScopedCollectedLog scopedLog(true, RurereEventLevel::debug);
  const auto* log = &scopedLog.log();
  pexamo::test::TempDir cache("continuous");
  ClientRig rig(cache.path());
  // The current hub is shared by the whole process, so it is kept here and put back at the end.
  // The checks in between use EXPECT, which carries on after a failure; an ASSERT would return
  // early and leave this test's hub in place.
  const auto previousHub = RurereSDK::currentHubIfAny();
  RurereSDK::setCurrentHub(std::make_shared<RurereHub>(rig.client, nullptr));

  RurereSDK::startProfiler();
  EXPECT_FALSE(RurereContinuousProfiler::isCurrentlyProfiling());
  EXPECT_TRUE(log->contains(
      "You must set RurereOptions.enableContinuousProfiling to true before starting a continuous "
      "profiler."));
  RurereSDK::stopProfiler();
  EXPECT_TRUE(log->contains(
      "You must set RurereOptions.enableContinuousProfiling to true before using continuous "
      "profiling API."));

  // Set on the same options object, and the next start must obey it, so the gate reads the option
  // on each call.
  rig.options->enableContinuousProfiling = true;
  RurereSDK::startProfiler();
  EXPECT_TRUE(RurereContinuousProfiler::isCurrentlyProfiling());
  RurereSDK::stopProfiler();
  EXPECT_FALSE(RurereContinuousProfiler::isCurrentlyProfiling());

  RurereSDK::setCurrentHub(previousHub);
}

// Installs the crash integration (which switches the recorder on, so in a
// child process), changes the locale and checks the scope's device context.
[[noreturn]] void localeChangesFollowTheInstalledIntegration(const std::string& directory) {
  // Ends in _Exit on each path, without running destructors or exit handlers. The code tells the
  // parent which step failed: 3 for the install, 4 for the first locale change, 5 for the change
  // after the device context was removed and 6 for a change that arrived after uninstalling.
  ClientRig rig(directory);
  rig.options->cacheDirectoryPath = directory;
  const auto hub = std::make_shared<RurereHub>(rig.client, std::make_shared<RurereScope>());
  RurereSDK::setCurrentHub(hub);
  // Copies the locale out as a string because the context pointer refers to storage that ends with
  // the callback. A missing device context or locale gives an empty string, which matches none of
  // the expected values.
  const auto deviceLocale = [&]() -> std::string {
    std::string locale;
    hub->configureScope([&](RurereScope& scope) {
      platform::ValueDictionary storage;
      if (const auto* device = contextOf(scope, "device", storage)) {
        if (const auto* value = device->find(std::string_view("locale")))
          locale = value->stringOr("");
      }
    });
    return locale;
  };
  RurereCrashIntegration integration;
  if (!integration.installWithOptions(*rig.options)) std::_Exit(3);
  platform::setCurrentLocale("de_DE");
  if (deviceLocale() != "de_DE") std::_Exit(4);
  // Only the locale changes; the rest of the device context stays.
  hub->configureScope([](RurereScope& scope) { scope.removeContextForKey("device"); });
  // The device context was just removed, so the locale has to be written even when there is no
  // context to update.
  platform::setCurrentLocale("fr_CA");
  if (deviceLocale() != "fr_CA") std::_Exit(5);
  integration.uninstall();
  // No longer observed after uninstall, so the scope must still hold the previous value, fr_CA.
  platform::setCurrentLocale("it_IT");
  if (deviceLocale() != "fr_CA") std::_Exit(6);
  std::_Exit(0);
}

TEST(CrashIntegrationLocale, TheDeviceLocaleFollowsChangesWhileInstalled) {
  SharedCrashDirectory directory("RURERE_LOCALE_OBSERVER_TEST_DIR");
  // Runs the function in a child process, so its hub, its locale and the installed integration do
  // not reach the other tests. The directory is made by the parent and handed in by path.
  EXPECT_EXIT(localeChangesFollowTheInstalledIntegration(directory.path()),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rurere
