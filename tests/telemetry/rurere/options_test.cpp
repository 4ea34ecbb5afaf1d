// SDK options: defaults, the setters' rules, the dictionary keys and the
// feature names.
#include "telemetry/rurere/core/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/system/bundle.h"
#include "telemetry/rurere/core/log.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {
namespace {

using platform::Value;

// An environment without RURERE_DSN, whatever the test's own environment.
platform::system::EnvironmentLookup environmentWith(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the returned lookup owns its variables and can be kept
  // after this function has returned.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    // This answer comes before the map is searched, so an XDG_CACHE_HOME entry in vars would have
    // no effect. It gives cacheDirectoryPath a fixed value that Defaults can compare with.
    if (name == "XDG_CACHE_HOME") return std::string("/cache/home");
    const auto it = vars.find(std::string(name));
    // A name that is not in the map reads as unset. The real environment is not consulted, so a
    // variable on the build machine cannot change a result.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
// Passed to the constructor or to initWithDict wherever a test needs no DSN from outside. Without
// it, a DSN set on the machine could change dsn() and parsedDsn().
const auto kNoEnvironment = environmentWith({});

using CollectingOutput = rurere::testing::CollectedLog;

// The log is reached through static functions, so its settings outlive a test. The fixture
// redirects it to a collector before the test body and puts it back afterwards. GoogleTest builds
// a new fixture for each test, so line counts start from zero and add up only within one test.
class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RurereLog::setLogOutput(output_);
    // Tests count warnings as well as errors, so the level is lowered to debug here. TearDown
    // raises it to error again.
    RurereLog::configure(true, RurereEventLevel::debug);
  }
  void TearDown() override {
    RurereLog::configure(true, RurereEventLevel::error);
    // Drops the log's use of this test's collector, so that lines from later code do not end up in
    // it.
    RurereLog::setLogOutput(nullptr);
  }
  // Held through a shared_ptr because both the fixture and the log refer to it: the log writes,
  // and the test reads the lines back.
  std::shared_ptr<CollectingOutput> output_ = std::make_shared<CollectingOutput>();
};

// Pins the state of a freshly built object. A changed default has to be changed here too, and a
// default that logs something fails the last check.
TEST_F(OptionsTest, Defaults) {
  const RurereOptions options(kNoEnvironment);
  EXPECT_EQ(options.dsn(), std::nullopt);
  EXPECT_EQ(options.parsedDsn(), nullptr);
  EXPECT_FALSE(options.debug);
  EXPECT_EQ(options.diagnosticLevel, RurereEventLevel::debug);
  EXPECT_EQ(options.dist, std::nullopt);
  EXPECT_EQ(options.environment, "production");
  EXPECT_TRUE(options.enabled);
  EXPECT_EQ(options.shutdownTimeInterval, 2.0);
  EXPECT_TRUE(options.enableCrashHandler);
  EXPECT_EQ(options.threadSuspensionSignal, 0);
  EXPECT_EQ(options.maxBreadcrumbs, 100u);
  EXPECT_TRUE(options.enableNetworkBreadcrumbs);
  EXPECT_EQ(options.maxCacheItems, 30u);
  EXPECT_FALSE(options.beforeSend);
  EXPECT_FALSE(options.beforeBreadcrumb);
  EXPECT_FALSE(options.onCrashedLastRun);
  EXPECT_EQ(options.integrations(), RurereOptions::defaultIntegrations());
  EXPECT_EQ(options.sampleRate(), 1.0);
  EXPECT_TRUE(options.enableAutoSessionTracking);
  EXPECT_FALSE(options.enableGraphQLOperationTracking);
  EXPECT_TRUE(options.enableWatchdogTerminationTracking);
  // 30000 milliseconds are 30 seconds.
  EXPECT_EQ(options.sessionTrackingIntervalMillis, 30000u);
  EXPECT_TRUE(options.attachStacktrace);
  // 20 * 1024 * 1024 = 20971520.
  EXPECT_EQ(options.maxAttachmentSize, 20971520u);
  EXPECT_FALSE(options.sendDefaultPii);
  EXPECT_TRUE(options.enableAutoPerformanceTracing);
  EXPECT_FALSE(options.enablePerformanceV2);
  // Unlike the other callbacks checked here, this one is set by default. The ASSERT stops the test
  // before the call below, which needs a callable. The default hands back null when it is given
  // null.
  ASSERT_TRUE(options.initialScope);
  EXPECT_EQ(options.initialScope(nullptr), nullptr);
  EXPECT_TRUE(options.enableNetworkTracking);
  EXPECT_TRUE(options.enableFileIOTracing);
  // Tracing as a whole is off although enableAutoPerformanceTracing and enableNetworkTracking
  // default to true. Those flags alone do not switch it on.
  EXPECT_FALSE(options.enableTracing());
  EXPECT_EQ(options.tracesSampleRate(), std::nullopt);
  EXPECT_FALSE(options.tracesSampler());
  EXPECT_FALSE(options.isTracingEnabled());
  const auto bundle = platform::system::mainBundle();
  // The include list starts with the running executable. Its name is read from the bundle rather
  // than written out, because it depends on how the test binary is built.
  EXPECT_EQ(options.inAppIncludes(), std::vector<std::string>{bundle.executableName});
  EXPECT_TRUE(options.inAppExcludes().empty());
  EXPECT_EQ(options.urlSession, nullptr);
  EXPECT_TRUE(options.urlSessionDelegate().expired());
  EXPECT_TRUE(options.enableSwizzling);
  EXPECT_TRUE(options.swizzleClassNameExcludes.empty());
  EXPECT_TRUE(options.enableCoreDataTracing);
  EXPECT_FALSE(options.enableAppLaunchProfiling);
  EXPECT_EQ(options.profilesSampleRate(), std::nullopt);
  EXPECT_FALSE(options.profilesSampler);
  EXPECT_FALSE(options.enableProfiling);
  EXPECT_FALSE(options.isProfilingEnabled());
  EXPECT_TRUE(options.sendClientReports);
  EXPECT_TRUE(options.enableAppHangTracking);
  EXPECT_EQ(options.appHangTimeoutInterval, 2.0);
  EXPECT_TRUE(options.enableAutoBreadcrumbTracking);
  EXPECT_TRUE(options.enableCaptureFailedRequests);
  EXPECT_EQ(
      options.failedRequestStatusCodes,
      std::vector<RurereHttpStatusCodeRange>{RurereHttpStatusCodeRange::initWithMin(500, 599)});
  // Both lists have the same default, so one loop checks them. Taking their addresses works only
  // because the getters return references and not temporaries.
  for (const auto* targets :
       {&options.tracePropagationTargets(), &options.failedRequestTargets()}) {
    // Must hold before front() is called, which is undefined on an empty vector.
    ASSERT_EQ(targets->size(), 1u);
    // get_if yields null when the entry holds another alternative, so a wrong type fails the
    // ASSERT below instead of throwing.
    const auto* regex = std::get_if<RurereRegularExpression>(&targets->front());
    ASSERT_NE(regex, nullptr);
    EXPECT_EQ(regex->pattern(), ".*");
    EXPECT_TRUE(regex->caseInsensitive());
    EXPECT_TRUE(regex->firstMatch("https://anything.example/"));
  }
  EXPECT_FALSE(options.enableMetricKit());
  EXPECT_FALSE(options.enableTimeToFullDisplayTracing);
  EXPECT_FALSE(options.swiftAsyncStacktraces);
  // The value from environmentWith is used as it is, with nothing appended.
  EXPECT_EQ(options.cacheDirectoryPath, "/cache/home");
  EXPECT_FALSE(options.enableSpotlight());
  EXPECT_EQ(options.spotlightUrl, "http://localhost:8969/stream");
  EXPECT_FALSE(options.enableMetrics);
  EXPECT_TRUE(options.enableDefaultTagsForMetrics);
  EXPECT_TRUE(options.enableSpanLocalMetricAggregation);
  EXPECT_FALSE(options.beforeEmitMetric);
  EXPECT_FALSE(options.enableContinuousProfiling);
  // Of the features listed in the EnabledFeatures test, only this one is on by default.
  EXPECT_EQ(RurereEnabledFeaturesBuilder::getEnabledFeaturesWithOptions(options),
            std::vector<std::string>{"captureFailedRequests"});
  // Making the defaults logs nothing.
  EXPECT_TRUE(output_->lines().empty());
}

TEST_F(OptionsTest, ReleaseNameFromTheBundle) {
  // The block runs in a child process, so the bundle set there does not reach the other tests,
  // which read mainBundle() too. Expectations failing in the child would not be reported as usual,
  // so both results are folded into the exit code: 0 only if both names match. _exit leaves
  // without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        auto bundle = platform::system::mainBundle();
        bundle.identifier = "com.example.pexamo";
        bundle.shortVersion = "1.4.2";
        bundle.buildNumber = "1042";
        platform::system::setMainBundle(bundle);
        const bool full =
            RurereOptions(kNoEnvironment).releaseName == "com.example.pexamo@1.4.2+1042";
        bundle.shortVersion.clear();
        platform::system::setMainBundle(bundle);
        const bool missing =
            RurereOptions(kNoEnvironment).releaseName == "com.example.pexamo@(null)+1042";
        _exit(full && missing ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Vectors are compared element by element, so a changed order fails as well as a changed name. The
// Swift async and MetricKit integrations are in the list although their options default to off, so
// being listed does not mean that the feature is switched on.
TEST_F(OptionsTest, DefaultIntegrationsInOrder) {
  EXPECT_EQ(RurereOptions::defaultIntegrations(),
            (std::vector<std::string>{
                "RurereCrashIntegration", "RurereANRTrackingIntegration",
                "RurereAutoBreadcrumbTrackingIntegration", "RurereAutoSessionTrackingIntegration",
                "RurereCoreDataTrackingIntegration", "RurereFileIOTrackingIntegration",
                "RurereNetworkTrackingIntegration", "RurereSwiftAsyncIntegration",
                "RurereMetricKitIntegration"}));
}

// The constructor itself reads RURERE_DSN through the lookup it is given, with no setter call
// needed.
TEST_F(OptionsTest, DsnFromTheEnvironment) {
  const RurereOptions valid(environmentWith({{"RURERE_DSN", "https://key@example.com/42"}}));
  EXPECT_EQ(valid.dsn(), "https://key@example.com/42");
  ASSERT_NE(valid.parsedDsn(), nullptr);
  // The endpoint keeps the scheme and host, drops the key, and turns the path 42 into
  // /api/42/envelope/.
  EXPECT_EQ(valid.parsedDsn()->getEnvelopeEndpoint().absoluteString(),
            "https://example.com/api/42/envelope/");

  const RurereOptions empty(environmentWith({{"RURERE_DSN", ""}}));
  EXPECT_EQ(empty.parsedDsn(), nullptr);
  // The check covers all lines since SetUp, so it has to stay ahead of the invalid case below,
  // which does log.
  EXPECT_TRUE(output_->lines().empty());

  // A rejected DSN does not make the constructor throw. The object is usable but has neither text
  // nor parsed form, and the reason goes to the log.
  const RurereOptions invalid(environmentWith({{"RURERE_DSN", "ftp://key@example.com/42"}}));
  EXPECT_EQ(invalid.parsedDsn(), nullptr);
  EXPECT_EQ(invalid.dsn(), std::nullopt);
  // These three counts look at pieces of the error output. The prefix stops after "options:",
  // which leaves the position that follows it free to change when the source is edited.
  EXPECT_EQ(output_->count("[Rurere] [error] [options:"), 1u);
  EXPECT_EQ(output_->count("] Could not parse the DSN: "), 1u);
  EXPECT_EQ(output_->count("Unrecognized URL scheme in DSN"), 1u);
}

// The text and the parsed form can disagree after a failed call, so a present dsn() does not prove
// that there is a usable DSN. Code that needs one has to look at parsedDsn().
TEST_F(OptionsTest, SetDsnKeepsTheOldTextOnFailure) {
  RurereOptions options(kNoEnvironment);
  options.setDsn("https://key@example.com/42");
  EXPECT_EQ(options.dsn(), "https://key@example.com/42");
  ASSERT_NE(options.parsedDsn(), nullptr);
  // There is no user part before the host, so parsing fails. The text from the first call stays,
  // while the parsed object from that call is dropped.
  options.setDsn("https://example.com/42");
  EXPECT_EQ(options.dsn(), "https://key@example.com/42");
  EXPECT_EQ(options.parsedDsn(), nullptr);
  EXPECT_EQ(output_->count("Could not parse the DSN: "), 1u);
  EXPECT_EQ(output_->count("User component of DSN is missing"), 1u);
  EXPECT_EQ(output_->lines().back().back(), '.');
}

// One input goes through all three setters because their fallbacks differ. A rejected rate becomes
// 1.0 for sampleRate but 0.0 for traces and profiles: 1.5 gives 1.0, 0.0 and 0.0. An absent value
// is not an error and is stored as absent in all three.
TEST_F(OptionsTest, SampleRates) {
  struct Case {
    std::optional<double> given;
    std::optional<double> sample;
    std::optional<double> traces;
    std::optional<double> profiles;
  };
  // NaN belongs here because every ordered comparison with it is false. A check written as "reject
  // if below 0 or above 1" would let it through.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {0.0, 0.0, 0.0, 0.0},
      {0.5, 0.5, 0.5, 0.5},
      {1.0, 1.0, 1.0, 1.0},
      {1.5, 1.0, 0.0, 0.0},
      {-0.1, 1.0, 0.0, 0.0},
      {std::numeric_limits<double>::quiet_NaN(), 1.0, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that a value left by the row before cannot pass for the result
    // of this one.
    RurereOptions options(kNoEnvironment);
    options.setSampleRate(c.given);
    options.setTracesSampleRate(c.given);
    options.setProfilesSampleRate(c.given);
    // value_or(-99) only labels a failure message; -99 marks the row whose input is absent.
    EXPECT_EQ(options.sampleRate(), c.sample) << c.given.value_or(-99);
    EXPECT_EQ(options.tracesSampleRate(), c.traces) << c.given.value_or(-99);
    EXPECT_EQ(options.profilesSampleRate(), c.profiles) << c.given.value_or(-99);
  }
  // Both ends of the range 0 to 1 count as valid, and a step of one ten-millionth beyond either
  // end does not.
  EXPECT_TRUE(is_valid_sample_rate(0));
  EXPECT_TRUE(is_valid_sample_rate(1));
  EXPECT_FALSE(is_valid_sample_rate(1.0000001));
  EXPECT_FALSE(is_valid_sample_rate(-0.0000001));
}

// Two questions are kept apart here. enableTracing() is the switch, which a valid rate or a
// sampler turns on by itself unless it was set explicitly. isTracingEnabled() also needs a rate
// above 0 or a sampler. Each block uses its own object, because an explicit setting affects the
// calls that follow it.
TEST_F(OptionsTest, TracingRules) {
  {
    RurereOptions options(kNoEnvironment);
    options.setTracesSampleRate(0.5);
    EXPECT_TRUE(options.enableTracing());
    EXPECT_TRUE(options.isTracingEnabled());
  }
  {
    RurereOptions options(kNoEnvironment);
    // Zero is a valid rate, so it turns the switch on, but with nothing to sample tracing does not
    // count as enabled.
    options.setTracesSampleRate(0);
    EXPECT_TRUE(options.enableTracing());
    EXPECT_FALSE(options.isTracingEnabled());
  }
  {
    RurereOptions options(kNoEnvironment);
    // An out-of-range rate is stored as 0.0, yet it differs from a real 0: the switch stays off.
    options.setTracesSampleRate(2);
    EXPECT_EQ(options.tracesSampleRate(), 0.0);
    EXPECT_FALSE(options.enableTracing());
  }
  {
    RurereOptions options(kNoEnvironment);
    // Once the switch has been set by hand, neither a rate nor a sampler set later turns it back
    // on.
    options.setEnableTracing(false);
    options.setTracesSampleRate(1);
    EXPECT_FALSE(options.enableTracing());
    EXPECT_FALSE(options.isTracingEnabled());
    options.setTracesSampler([](const auto&) { return 1.0; });
    EXPECT_FALSE(options.enableTracing());
  }
  {
    RurereOptions options(kNoEnvironment);
    // With no rate and no sampler present, switching tracing on fills in a rate of 1.0, so that
    // the call has an effect on its own.
    options.setEnableTracing(true);
    EXPECT_EQ(options.tracesSampleRate(), 1.0);
    EXPECT_TRUE(options.isTracingEnabled());
  }
  {
    RurereOptions options(kNoEnvironment);
    options.setTracesSampler([](const auto&) { return 0.25; });
    EXPECT_TRUE(options.enableTracing());
    EXPECT_TRUE(options.isTracingEnabled());
    options.setEnableTracing(true);
    EXPECT_EQ(options.tracesSampleRate(), std::nullopt);  // a sampler is set
    // The call above left the rate absent because a sampler was there. Removing the sampler leaves
    // nothing to decide with, so tracing is off although it was switched on explicitly.
    options.setTracesSampler(nullptr);
    EXPECT_FALSE(options.isTracingEnabled());
  }
}

// Profiling counts as enabled through any one of three things: a rate above 0, a sampler, or the
// enableProfiling flag. Each is tried with the others out of the way.
TEST_F(OptionsTest, ProfilingRule) {
  RurereOptions options(kNoEnvironment);
  options.setProfilesSampleRate(0);
  EXPECT_FALSE(options.isProfilingEnabled());
  options.setProfilesSampleRate(0.1);
  EXPECT_TRUE(options.isProfilingEnabled());
  // Clears the 0.1 from above, which would otherwise keep profiling enabled and hide whether the
  // sampler does so.
  options.setProfilesSampleRate(std::nullopt);
  // It is enough that a sampler exists. This one returns 0.0, and profiling is still reported as
  // enabled.
  options.profilesSampler = [](const auto&) { return 0.0; };
  EXPECT_TRUE(options.isProfilingEnabled());
  options.profilesSampler = nullptr;
  // With rate and sampler cleared, only the flag is left. The setter writes the same state that
  // the public enableProfiling field shows.
  options.setEnableProfiling_DEPRECATED_TEST_ONLY(true);
  EXPECT_TRUE(options.enableProfiling);
  EXPECT_TRUE(options.enableProfiling_DEPRECATED_TEST_ONLY());
  EXPECT_TRUE(options.isProfilingEnabled());
}

// Counts run over the whole test, so each step has to be read together with the lines logged
// before it.
TEST_F(OptionsTest, SettersThatLog) {
  RurereOptions options(kNoEnvironment);
  // The warning does not block the call: the new list replaces the default one completely.
  options.setIntegrations({"RurereCrashIntegration"});
  EXPECT_EQ(options.integrations(), std::vector<std::string>{"RurereCrashIntegration"});
  EXPECT_EQ(output_->count("[warning]"), 1u);
  EXPECT_EQ(output_->count(
                "] Setting `RurereOptions.integrations` is deprecated. Integrations should be "
                "enabled or disabled using their respective `RurereOptions.enable*` property."),
            1u);

  options.setEnableSpotlight(true);
  EXPECT_TRUE(options.enableSpotlight());
  EXPECT_EQ(output_->count("] Enabling Zarerovuz for a release build. We recommend running "
                           "Zarerovuz only for local development."),
            1u);
  options.setEnableSpotlight(false);
  // Still 1, the line from switching it on. Switching it off logs nothing.
  EXPECT_EQ(output_->count("Zarerovuz"), 1u);

  // Entries of an unsupported type are reported but not removed. All 4 stay in the list, and the
  // two that are neither text nor regular expression, 1 and null, give one line each, hence the
  // count of 2.
  options.setTracePropagationTargets(
      {std::string("example.com"), Value(1), RurereRegularExpression("^https"), Value(nullptr)});
  EXPECT_EQ(options.tracePropagationTargets().size(), 4u);
  EXPECT_EQ(output_->count("] Only instances of NSString and NSRegularExpression are supported "
                           "inside tracePropagationTargets."),
            2u);
  // The same rule with a message of its own, which names this property.
  options.setFailedRequestTargets({Value(2.5)});
  EXPECT_EQ(options.failedRequestTargets().size(), 1u);
  EXPECT_EQ(output_->count("] Only instances of NSString and NSRegularExpression are supported "
                           "inside failedRequestTargets."),
            1u);
}

TEST_F(OptionsTest, EnabledFeatures) {
  RurereOptions options(kNoEnvironment);
  // Captured failed requests are the one feature on by default, so turning them off must leave an
  // empty list.
  options.enableCaptureFailedRequests = false;
  EXPECT_TRUE(RurereEnabledFeaturesBuilder::getEnabledFeaturesWithOptions(options).empty());
  options.enableCaptureFailedRequests = true;
  options.enablePerformanceV2 = true;
  options.enableTimeToFullDisplayTracing = true;
  options.enableAppLaunchProfiling = true;
  options.swiftAsyncStacktraces = true;
  options.enableMetrics = true;
  // The order of the names is compared too, so a feature added to the builder needs its place in
  // this list.
  EXPECT_EQ(RurereEnabledFeaturesBuilder::getEnabledFeaturesWithOptions(options),
            (std::vector<std::string>{"captureFailedRequests", "performanceV2",
                                      "timeToFullDisplayTracing", "appLaunchProfiling",
                                      "swiftAsyncStacktraces", "metrics"}));
}

TEST_F(OptionsTest, InAppLists) {
  RurereOptions options(kNoEnvironment);
  options.addInAppInclude("Extra");
  options.addInAppExclude("libfoo");
  // The executable's name already stands first, so the added entry is looked for at the end. The
  // exclude list starts empty and can be compared whole.
  EXPECT_EQ(options.inAppIncludes().back(), "Extra");
  EXPECT_EQ(options.inAppExcludes(), std::vector<std::string>{"libfoo"});
}

// Any dictionary meant to succeed needs a "dsn" entry, since a missing key is an error, as
// DictionaryDsnRules shows.
const char* const kOptionsDsn = "https://key@example.com/42";

// Returns null when the dictionary is rejected. A caller not interested in the reason can leave
// error at null.
std::shared_ptr<RurereOptions> fromDict(const Value& dict, const RurereOptionObjects& objects = {},
                                        std::optional<platform::Error>* error = nullptr) {
  return RurereOptions::initWithDict(dict, objects, error, kNoEnvironment);
}

// An absent key and an explicit null are different things. Null says that no DSN is wanted and
// succeeds; leaving the key out fails. A number is not converted to text and fails with the same
// message as a missing key.
TEST_F(OptionsTest, DictionaryDsnRules) {
  // message is compared only for rows that fail, and hasDsn only for rows that succeed; in the
  // other rows they are placeholders.
  struct Case {
    const char* name;
    Value dict;
    bool succeeds;
    bool hasDsn;
    const char* message;
  };
  const Case cases[] = {
      {"missing", Value::dictionary(), false, false, "URL scheme of DSN is missing"},
      {"null", Value::dictionary({{"dsn", nullptr}}), true, false, nullptr},
      {"number", Value::dictionary({{"dsn", 42}}), false, false, "URL scheme of DSN is missing"},
      {"invalid", Value::dictionary({{"dsn", "https://example.com/42"}}), false, false,
       "User component of DSN is missing"},
      {"valid", Value::dictionary({{"dsn", kOptionsDsn}}), true, true, nullptr},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that an error from one row cannot satisfy the check in the next.
    std::optional<platform::Error> error;
    const auto options = fromDict(c.dict, {}, &error);
    EXPECT_EQ(options != nullptr, c.succeeds) << c.name;
    if (options) {
      EXPECT_EQ(options->parsedDsn() != nullptr, c.hasDsn) << c.name;
      // setDsn stores the text, but the dictionary path fills only the parsed form. After it,
      // parsedDsn() is the place to look.
      EXPECT_EQ(options->dsn(), std::nullopt) << c.name << ": the text itself is not stored";
      EXPECT_FALSE(error.has_value()) << c.name;
    } else {
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(error->code(), 100) << c.name;
      EXPECT_EQ(error->localizedDescription(), c.message) << c.name;
    }
  }
}

// validateOptions is called directly because initWithDict returns null on failure, which would
// leave no object to inspect. The failure is not rolled back: what was read before it stays set.
TEST_F(OptionsTest, DictionaryStopsAtAnInvalidDsn) {
  RurereOptions options(kNoEnvironment);
  std::optional<platform::Error> error;
  EXPECT_FALSE(options.validateOptions(Value::dictionary({{"debug", true},
                                                          {"diagnosticLevel", "warning"},
                                                          {"dsn", "nope"},
                                                          {"environment", "staging"}}),
                                       {}, &error));
  EXPECT_TRUE(options.debug);  // read before "dsn"
  EXPECT_EQ(options.diagnosticLevel, RurereEventLevel::warning);
  EXPECT_EQ(options.environment, "production");  // after "dsn": never read
  EXPECT_TRUE(error.has_value());
}

// The values differ from the defaults, so a key that is ignored or misspelt in the reader shows up
// as a failed check. Several entries also carry elements of the wrong type to show which lists
// filter them.
TEST_F(OptionsTest, DictionaryPlainKeys) {
  auto dict = Value::dictionary({{"dsn", kOptionsDsn}});
  dict["debug"] = "YES";
  dict["diagnosticLevel"] = "warning";
  dict["release"] = "app@1.0+1";
  dict["environment"] = "staging";
  dict["dist"] = "14";
  dict["enabled"] = false;
  dict["shutdownTimeInterval"] = 7.5;
  // A number serves as a boolean here: 0 reads as false.
  dict["enableCrashHandler"] = 0;
  dict["threadSuspensionSignal"] = 40;
  dict["maxBreadcrumbs"] = 5;
  dict["enableNetworkBreadcrumbs"] = false;
  dict["maxCacheItems"] = -1;  // unsigned 32-bit reading wraps
  dict["cacheDirectoryPath"] = "/var/cache/x";
  // Elements that are not text are dropped, so 3 does not appear in the result. The list goes on
  // to log the deprecation warning, as with setIntegrations.
  dict["integrations"] = Value::array({"RurereCrashIntegration", 3, "Other"});
  dict["sampleRate"] = 0.25;
  dict["enableAutoSessionTracking"] = false;
  dict["enableGraphQLOperationTracking"] = true;
  dict["enableWatchdogTerminationTracking"] = false;
  dict["swiftAsyncStacktraces"] = true;
  dict["sessionTrackingIntervalMillis"] = 1000;
  dict["attachStacktrace"] = false;
  // The fraction is cut off, not rounded: 4096.9 becomes 4096.
  dict["maxAttachmentSize"] = 4096.9;
  dict["sendDefaultPii"] = true;
  dict["enableAutoPerformanceTracing"] = false;
  dict["enablePerformanceV2"] = true;
  dict["enableCaptureFailedRequests"] = false;
  dict["enableTimeToFullDisplayTracing"] = true;
  dict["enableAppHangTracking"] = false;
  dict["appHangTimeoutInterval"] = 0.5;
  dict["enableNetworkTracking"] = false;
  dict["enableFileIOTracing"] = false;
  dict["tracesSampleRate"] = 0.5;
  // The text entries are added behind the executable's name and do not replace it, which gives
  // executable, A, B.
  dict["inAppIncludes"] = Value::array({"A", 1, "B"});
  dict["inAppExcludes"] = Value::array({"X", Value(nullptr)});
  dict["enableSwizzling"] = false;
  dict["swizzleClassNameExcludes"] = Value::array({"ClassA", 2, "ClassB"});
  dict["enableCoreDataTracing"] = false;
  // Out of range, so the rule of setProfilesSampleRate applies and 0.0 is stored.
  dict["profilesSampleRate"] = 3;
  dict["enableProfiling"] = true;
  dict["enableAppLaunchProfiling"] = true;
  dict["enableContinuousProfiling"] = true;
  dict["sendClientReports"] = false;
  dict["enableAutoBreadcrumbTracking"] = false;
  // Unlike the plain text lists, target lists keep a wrong element: the 5 stays as a Value and is
  // logged once.
  dict["tracePropagationTargets"] = Value::array({"example.com", 5});
  // Each element is read by its kind: a dictionary with min and max gives a range, a bare number
  // gives a single status code, and the text is skipped.
  dict["failedRequestStatusCodes"] =
      Value::array({Value::dictionary({{"min", 400}, {"max", 404}}), 418, "junk"});
  dict["failedRequestTargets"] = Value::array({"api.example.com"});
  dict["enableMetricKit"] = true;
  dict["enableSpotlight"] = true;
  dict["spotlightUrl"] = "http://127.0.0.1:1/stream";
  dict["enableMetrics"] = true;
  dict["enableDefaultTagsForMetrics"] = false;
  dict["enableSpanLocalMetricAggregation"] = false;
  // Nothing below checks this key; it only has to leave the rest of the dictionary readable.
  dict["experimental"] = Value::dictionary({{"anything", 1}});

  const auto options = fromDict(dict);
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->debug);
  EXPECT_EQ(options->diagnosticLevel, RurereEventLevel::warning);
  EXPECT_EQ(options->releaseName, "app@1.0+1");
  EXPECT_EQ(options->environment, "staging");
  EXPECT_EQ(options->dist, "14");
  EXPECT_FALSE(options->enabled);
  EXPECT_EQ(options->shutdownTimeInterval, 7.5);
  EXPECT_FALSE(options->enableCrashHandler);
  EXPECT_EQ(options->threadSuspensionSignal, 40);
  EXPECT_EQ(options->maxBreadcrumbs, 5u);
  EXPECT_FALSE(options->enableNetworkBreadcrumbs);
  // -1 taken modulo 2^32 is 4294967296 - 1 = 4294967295.
  EXPECT_EQ(options->maxCacheItems, 4294967295u);
  EXPECT_EQ(options->cacheDirectoryPath, "/var/cache/x");
  EXPECT_EQ(options->integrations(), (std::vector<std::string>{"RurereCrashIntegration", "Other"}));
  EXPECT_EQ(output_->count("Setting `RurereOptions.integrations` is deprecated."), 1u);
  EXPECT_EQ(options->sampleRate(), 0.25);
  EXPECT_FALSE(options->enableAutoSessionTracking);
  EXPECT_TRUE(options->enableGraphQLOperationTracking);
  EXPECT_FALSE(options->enableWatchdogTerminationTracking);
  EXPECT_TRUE(options->swiftAsyncStacktraces);
  EXPECT_EQ(options->sessionTrackingIntervalMillis, 1000u);
  EXPECT_FALSE(options->attachStacktrace);
  EXPECT_EQ(options->maxAttachmentSize, 4096u);
  EXPECT_TRUE(options->sendDefaultPii);
  EXPECT_FALSE(options->enableAutoPerformanceTracing);
  EXPECT_TRUE(options->enablePerformanceV2);
  EXPECT_FALSE(options->enableCaptureFailedRequests);
  EXPECT_TRUE(options->enableTimeToFullDisplayTracing);
  EXPECT_FALSE(options->enableAppHangTracking);
  EXPECT_EQ(options->appHangTimeoutInterval, 0.5);
  EXPECT_FALSE(options->enableNetworkTracking);
  EXPECT_FALSE(options->enableFileIOTracing);
  EXPECT_EQ(options->tracesSampleRate(), 0.5);
  // There is no "enableTracing" key in the dictionary; the rate of 0.5 turned the switch on, as
  // the setter does.
  EXPECT_TRUE(options->enableTracing());
  const auto executable = platform::system::mainBundle().executableName;
  EXPECT_EQ(options->inAppIncludes(), (std::vector<std::string>{executable, "A", "B"}));
  EXPECT_EQ(options->inAppExcludes(), std::vector<std::string>{"X"});
  EXPECT_FALSE(options->enableSwizzling);
  EXPECT_EQ(options->swizzleClassNameExcludes, (std::set<std::string>{"ClassA", "ClassB"}));
  EXPECT_FALSE(options->enableCoreDataTracing);
  EXPECT_EQ(options->profilesSampleRate(), 0.0);
  EXPECT_TRUE(options->enableProfiling);
  EXPECT_TRUE(options->enableAppLaunchProfiling);
  EXPECT_TRUE(options->enableContinuousProfiling);
  EXPECT_FALSE(options->sendClientReports);
  EXPECT_FALSE(options->enableAutoBreadcrumbTracking);
  // Guards the two index accesses below. std::get then throws if an element holds another
  // alternative.
  ASSERT_EQ(options->tracePropagationTargets().size(), 2u);
  EXPECT_EQ(std::get<std::string>(options->tracePropagationTargets()[0]), "example.com");
  EXPECT_EQ(std::get<Value>(options->tracePropagationTargets()[1]), Value(5));
  EXPECT_EQ(output_->count("supported inside tracePropagationTargets."), 1u);
  EXPECT_EQ(
      options->failedRequestStatusCodes,
      (std::vector<RurereHttpStatusCodeRange>{RurereHttpStatusCodeRange::initWithMin(400, 404),
                                              RurereHttpStatusCodeRange::initWithStatusCode(418)}));
  ASSERT_EQ(options->failedRequestTargets().size(), 1u);
  EXPECT_TRUE(options->enableMetricKit());
  EXPECT_TRUE(options->enableSpotlight());
  EXPECT_EQ(output_->count("Zarerovuz"), 0u) << "stored directly, without the warning";
  EXPECT_EQ(options->spotlightUrl, "http://127.0.0.1:1/stream");
  EXPECT_TRUE(options->enableMetrics);
  EXPECT_FALSE(options->enableDefaultTagsForMetrics);
  EXPECT_FALSE(options->enableSpanLocalMetricAggregation);
}

// How freely a value is converted depends on the key. "debug" takes text and numbers,
// "enableTracing" takes numbers and booleans but not text, and "diagnosticLevel" takes only exact
// lower-case names. A value that does not fit leaves the default and does not make the dictionary
// fail.
TEST_F(OptionsTest, DictionaryValueKinds) {
  struct Case {
    const char* name;
    Value dict;
    bool debug;
    RurereEventLevel level;
    bool enableTracing;
  };
  // Adds a valid DSN to the entries of a row, so that the row cannot fail for a reason other than
  // the one it tests.
  const auto with = [](std::initializer_list<Value::Dictionary::Entry> entries) {
    auto dict = Value::dictionary(entries);
    dict["dsn"] = kOptionsDsn;
    return dict;
  };
  // For "debug" as text, leading blanks and zeros are passed over before the first telling
  // character is judged: "  true" is true, "007" reaches the 7 and is true, while "000" has
  // nothing after its zeros and is false. "Warning" with a capital is no known level, so the
  // default debug remains.
  const Case cases[] = {
      {"capitalised level", with({{"diagnosticLevel", "Warning"}}), false, RurereEventLevel::debug,
       false},
      {"level none", with({{"diagnosticLevel", "none"}}), false, RurereEventLevel::none, false},
      {"level as number", with({{"diagnosticLevel", 3}}), false, RurereEventLevel::debug, false},
      {"debug text yes", with({{"debug", "yes"}}), true, RurereEventLevel::debug, false},
      {"debug text true", with({{"debug", "  true"}}), true, RurereEventLevel::debug, false},
      {"debug text 007", with({{"debug", "007"}}), true, RurereEventLevel::debug, false},
      {"debug text no", with({{"debug", "no"}}), false, RurereEventLevel::debug, false},
      {"debug text 0", with({{"debug", "000"}}), false, RurereEventLevel::debug, false},
      {"debug null", with({{"debug", nullptr}}), false, RurereEventLevel::debug, false},
      {"debug number", with({{"debug", 2}}), true, RurereEventLevel::debug, false},
      {"debug array", with({{"debug", Value::array({true})}}), false, RurereEventLevel::debug,
       false},
      {"tracing as text", with({{"enableTracing", "YES"}}), false, RurereEventLevel::debug, false},
      {"tracing as number", with({{"enableTracing", 1}}), false, RurereEventLevel::debug, true},
      {"tracing as bool", with({{"enableTracing", true}}), false, RurereEventLevel::debug, true},
  };
  for (const auto& c : cases) {
    const auto options = fromDict(c.dict);
    ASSERT_NE(options, nullptr) << c.name;
    EXPECT_EQ(options->debug, c.debug) << c.name;
    EXPECT_EQ(options->diagnosticLevel, c.level) << c.name;
    EXPECT_EQ(options->enableTracing(), c.enableTracing) << c.name;
  }
}

TEST_F(OptionsTest, DictionaryTracingIsExplicit) {
  // "enableTracing" = NO is read after "tracesSampleRate" and makes tracing manual.
  const auto options = fromDict(
      Value::dictionary({{"dsn", kOptionsDsn}, {"tracesSampleRate", 1}, {"enableTracing", false}}));
  ASSERT_NE(options, nullptr);
  EXPECT_FALSE(options->enableTracing());
  // The NO from the dictionary counts as an explicit setting, so a valid rate set afterwards does
  // not switch tracing on again.
  options->setTracesSampleRate(0.5);
  EXPECT_FALSE(options->enableTracing());
}

// Callbacks cannot be written as dictionary values, so they arrive in a second map under the names
// of their options.
TEST_F(OptionsTest, DictionaryCallbacksAndObjects) {
  int beforeSendCalls = 0;
  RurereOptionObjects objects;
  // The lambda is converted to the named callback type before it is stored, because the reader
  // goes by the stored type. The counter is captured by reference and declared first, so it
  // outlives the callback.
  objects["beforeSend"] = RurereBeforeSendEventCallback([&](std::shared_ptr<RurereEvent> event) {
    ++beforeSendCalls;
    return event;
  });
  objects["tracesSampler"] = RurereTracesSamplerCallback(
      [](const std::shared_ptr<RurereSamplingContext>&) { return std::optional<double>(0.3); });
  objects["beforeEmitMetric"] = RurereBeforeEmitMetricCallback(
      [](const std::string& key, const std::map<std::string, std::string>&) { return key != "x"; });
  // A value of the wrong type counts as absent.
  objects["beforeBreadcrumb"] = std::string("not a callback");
  objects["onCrashedLastRun"] = 42;

  const auto options = fromDict(Value::dictionary({{"dsn", kOptionsDsn}}), objects);
  ASSERT_NE(options, nullptr);
  ASSERT_TRUE(options->beforeSend);
  // Calling it and watching the counter shows that the stored callback is the one passed in, not
  // merely that some callback is set.
  options->beforeSend(nullptr);
  EXPECT_EQ(beforeSendCalls, 1);
  ASSERT_TRUE(options->tracesSampler());
  EXPECT_EQ(options->tracesSampler()(nullptr), 0.3);
  // A sampler from the map turns tracing on just as setTracesSampler does, without an
  // "enableTracing" key.
  EXPECT_TRUE(options->enableTracing());
  EXPECT_TRUE(options->isTracingEnabled());
  ASSERT_TRUE(options->beforeEmitMetric);
  EXPECT_FALSE(options->beforeEmitMetric("x", {}));
  // The text and the number given for these two are passed over, and the options are still
  // created.
  EXPECT_FALSE(options->beforeBreadcrumb);
  EXPECT_FALSE(options->onCrashedLastRun);
}

TEST_F(OptionsTest, FailedDictionaryIsLoggedWithoutTheDsnText) {
  std::optional<platform::Error> error;
  // The DSN has a key but no host, so parsing fails. The user part is a key, so the logged reason
  // must not quote the DSN, while the caller still gets an error object.
  EXPECT_EQ(fromDict(Value::dictionary({{"dsn", "https://secretkey@/42"}}), {}, &error), nullptr);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(output_->count("[error]"), 1u);
  EXPECT_EQ(output_->count("secretkey"), 0u);
}

}  // namespace
}  // namespace rurere

namespace rurere {
namespace {

// The second constructor argument makes matching ignore case; left out, case counts. The same host
// written as API and api shows both settings.
TEST(RegularExpressionTest, MatchesAndBoundsItsWork) {
  const RurereRegularExpression anything(".*", true);
  const RurereRegularExpression host("^https://API\\.example\\.com/", true);
  const RurereRegularExpression exact("^https://api\\.example\\.com/");
  EXPECT_TRUE(host.firstMatch("https://api.example.com/v1"));
  EXPECT_FALSE(exact.firstMatch("https://API.example.com/v1"));
  EXPECT_TRUE(exact.firstMatch("https://api.example.com/v1"));
  EXPECT_FALSE(host.firstMatch("http://api.example.com/v1"));
  // A megabyte-long URL must neither crash nor hang the matcher.
  const std::string huge = "https://example.com/" + std::string(1 << 20, 'a');
  EXPECT_TRUE(anything.firstMatch(huge));
  // A run of a's can be split into a and aa in a number of ways that grows like the Fibonacci
  // numbers: 8 for five letters, 89 for ten. With no final b, a matcher that tries each split
  // would never finish 100000 letters. The expected answer is false, and it has to come in bounded
  // time.
  const RurereRegularExpression pathological("^(a|aa)*b$");
  EXPECT_FALSE(pathological.firstMatch(std::string(100000, 'a')));
  // A bad pattern is refused on construction, so no object with an unusable pattern comes into
  // being. The type matters: std::regex_error derives from std::runtime_error and would not pass
  // this check.
  EXPECT_THROW(RurereRegularExpression("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace rurere
