// The integration base's option check with its logged reasons, and method
// replacement on the hookable class registry: once per class or class tree,
// inherited methods, class methods, restoring, and calls racing a
// replacement.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/runtime.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/integrations/anr_tracking_integration.h"
#include "telemetry/rurere/integrations/base_integration.h"
#include "telemetry/rurere/integrations/swizzle.h"
#include "tests/support/bounded_wait.h"
#include "tests/telemetry/rurere/collected_log.h"

namespace rurere {
namespace {

using platform::runtime::Class;
using platform::runtime::Implementation;
using platform::runtime::Object;

using LogLines = rurere::testing::CollectedLog;

// Captures the SDK's log at level debug for the test's lifetime.
class WithCapturedLog : public ::testing::Test {
 protected:
  // Reads the old flag and level before configure() overwrites them. The container is reset so
  // that a crash wrapper or tracker left by an earlier test cannot decide whether an integration
  // installs.
  void SetUp() override {
    previousDebug_ = RurereLog::isDebug();
    previousLevel_ = RurereLog::diagnosticLevel();
    RurereLog::setLogOutput(log_);
    RurereLog::configure(true, RurereEventLevel::debug);
    RurereDependencyContainer::reset();
  }
  // The log settings are global, so they go back to what SetUp found. The second reset drops what
  // the test put into the container, such as a TracedCrashWrapper.
  void TearDown() override {
    RurereLog::setLogOutput(nullptr);
    RurereLog::configure(previousDebug_, previousLevel_);
    RurereDependencyContainer::reset();
  }
  // The lines that hold the text.
  std::vector<std::string> linesWith(const std::string& text) const {
    // Matches plain substrings and returns copies in the order they were logged, so the result
    // does not change when more lines arrive.
    std::vector<std::string> found;
    for (const auto& line : log_->lines()) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

  // Shared with the SDK's log, which writes to the same object the tests read. Lines pile up over
  // the whole test, so a test with several steps has to note the count before each one.
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();

 private:
  bool previousDebug_ = false;
  RurereEventLevel previousLevel_ = RurereEventLevel::debug;
};

// Adds nothing to the base but the option bits it is given, so an install runs just the base's
// check. The class name is part of the expected log lines and cannot be changed alone.
class ProbeIntegration final : public RurereBaseIntegration {
 public:
  explicit ProbeIntegration(RurereIntegrationOption options) : options_(options) {}
  RurereIntegrationOption integrationOptions() const override { return options_; }

 private:
  RurereIntegrationOption options_;
};

// Reports a tracer without one being attached, so the debugger rule can be tested in an ordinary
// run.
class TracedCrashWrapper final : public RurereCrashWrapper {
 public:
  bool isBeingTraced() const override { return true; }
};

// ---------------------------------------------------------------------------
// The option check

using IntegrationOptions = WithCapturedLog;

// Each row sets requirement bits, changes the default options and names the reason expected in the
// log. The check stops at the first requirement that fails, so rows in which several fail fix the
// order of the tests as well.
TEST_F(IntegrationOptions, FirstFailedRequirementIsLoggedWithItsReason) {
  struct Case {
    const char* what;
    // The requirements, one bit each; a row may combine several.
    RurereIntegrationOption bits;
    // Applied to freshly made options, so each row starts from the defaults and no row affects the
    // next.
    std::function<void(RurereOptions&)> change;
    const char* reason;  // nullptr: installs
  };
  const std::vector<Case> cases = {
      {"no requirement", kIntegrationOptionNone, [](RurereOptions&) {}, nullptr},
      {"all required options on", 0x1 | 0x2 | 0x4 | 0x40 | 0x80 | 0x200 | 0x800 | 0x1000 | 0x10000,
       [](RurereOptions&) {}, nullptr},
      {"session tracking", 0x1, [](RurereOptions& o) { o.enableAutoSessionTracking = false; },
       "because enableAutoSessionTracking is disabled"},
      {"watchdog", 0x2, [](RurereOptions& o) { o.enableWatchdogTerminationTracking = false; },
       "because enableWatchdogTerminationTracking is disabled"},
      {"performance", 0x4, [](RurereOptions& o) { o.enableAutoPerformanceTracing = false; },
       "because enableAutoPerformanceTracing is disabled"},
      {"app hangs off", 0x40, [](RurereOptions& o) { o.enableAppHangTracking = false; },
       "because enableAppHangTracking is disabled"},
      {"app hangs off and no time-out", 0x40,
       [](RurereOptions& o) {
         // Both causes hold in this row. The disabled flag is reported and the time-out is not, so
         // the flag must be tested first.
         o.enableAppHangTracking = false;
         o.appHangTimeoutInterval = 0;
       },
       "because enableAppHangTracking is disabled"},
      {"app hang time-out 0", 0x40, [](RurereOptions& o) { o.appHangTimeoutInterval = 0; },
       "because appHangTimeoutInterval is 0"},
      {"network tracking", 0x80, [](RurereOptions& o) { o.enableNetworkTracking = false; },
       "because enableNetworkTracking is disabled"},
      {"file I/O", 0x100, [](RurereOptions& o) { o.enableFileIOTracing = false; },
       "because enableFileIOTracing is disabled"},
      {"network breadcrumbs", 0x200, [](RurereOptions& o) { o.enableNetworkBreadcrumbs = false; },
       "because enableNetworkBreadcrumbs is disabled"},
      {"core data", 0x400, [](RurereOptions& o) { o.enableCoreDataTracing = false; },
       "because enableCoreDataTracing is disabled"},
      {"swizzling", 0x800, [](RurereOptions& o) { o.enableSwizzling = false; },
       "because enableSwizzling is disabled"},
      {"breadcrumbs", 0x1000, [](RurereOptions& o) { o.enableAutoBreadcrumbTracking = false; },
       "because enableAutoBreadcrumbTracking is disabled"},
      {"tracing (off by default)", 0x2000, [](RurereOptions&) {},
       "because isTracingEnabled is disabled"},
      {"crash handler", 0x10000, [](RurereOptions& o) { o.enableCrashHandler = false; },
       "because enableCrashHandler is disabled"},
      {"diagnostics (off by default)", 0x20000, [](RurereOptions&) {},
       "because enableMetricKit is disabled"},
      {"file I/O is tested before tracing", 0x2000 | 0x100,
       [](RurereOptions& o) { o.enableFileIOTracing = false; },
       "because enableFileIOTracing is disabled"},
      {"session tracking is tested first", 0x1 | 0x1000 | 0x10000,
       [](RurereOptions& o) {
         // All three required options are off, yet only the first reason may be logged.
         o.enableAutoSessionTracking = false;
         o.enableAutoBreadcrumbTracking = false;
         o.enableCrashHandler = false;
       },
       "because enableAutoSessionTracking is disabled"},
      {"bits without a rule hold nothing back", 0x8 | 0x10 | 0x20 | 0x8000, [](RurereOptions&) {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RurereOptions options;
    c.change(options);
    // The collector still holds the lines of earlier rows, so only those logged after this point
    // belong to this row.
    const auto before = log_->lines().size();
    ProbeIntegration integration(c.bits);
    const bool installed = integration.installWithOptions(options);
    const auto lines = log_->lines();
    const std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                          lines.end());
    if (c.reason == nullptr) {
      EXPECT_TRUE(installed);
      EXPECT_TRUE(logged.empty()) << ::testing::PrintToString(logged);
    } else {
      EXPECT_FALSE(installed);
      // Exactly one line: a refusal is neither silent nor does it list all the failed
      // requirements.
      ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
      const std::string expected =
          std::string("Not going to enable ProbeIntegration ") + c.reason + ".";
      // rfind with position 0 matches at the very start only, so this is a prefix test. The text
      // after the bracket is left open, and the next check looks at the end of the line.
      EXPECT_EQ(logged[0].rfind("[Rurere] [debug] [", 0), 0u) << logged[0];
      EXPECT_EQ(logged[0].substr(logged[0].size() - expected.size()), expected) << logged[0];
    }
  }
}

// The counterpart of the "off by default" rows: the same bits pass once the options are on. 0x2904
// is 0x2000, 0x800, 0x100 and 0x4, that is tracing, swizzling, file I/O and performance. 0x2C04
// has core data (0x400) in place of file I/O.
TEST_F(IntegrationOptions, TracingAndDiagnosticsRequirementsPassWhenSwitchedOn) {
  RurereOptions options;
  options.setEnableTracing(true);
  options.setTracesSampleRate(1.0);
  options.setEnableMetricKit(true);
  EXPECT_TRUE(ProbeIntegration(0x2904).installWithOptions(options)) << "file I/O set";
  EXPECT_TRUE(ProbeIntegration(0x2C04).installWithOptions(options)) << "core data set";
  EXPECT_TRUE(ProbeIntegration(0x20000).installWithOptions(options));
  EXPECT_TRUE(linesWith("Not going to enable").empty());
}

TEST_F(IntegrationOptions, DefaultOptionsInstallTheDefaultIntegrationsOnly) {
  const RurereOptions defaults;
  struct Case {
    RurereIntegrationOption bits;
    bool installs;
  };
  // 0x4040 joins app-hang tracking (0x40) with the debugger bit (0x4000), and passes as long as
  // nothing traces the test. Both sets with 0x2000 fail because tracing is off by default, and
  // 0x20000 fails because MetricKit is.
  for (const auto& c : {Case{0x1, true}, Case{0x1000, true}, Case{0x4040, true},
                        Case{0x2904, false}, Case{0x2C04, false}, Case{0x20000, false}}) {
    EXPECT_EQ(ProbeIntegration(c.bits).installWithOptions(defaults), c.installs) << c.bits;
  }
}

TEST_F(IntegrationOptions, AnAttachedDebuggerHoldsBackIntegrationsThatAskForIt) {
  // The integration check takes the crash wrapper from the shared container, so replacing it there
  // is enough to simulate a debugger.
  RurereDependencyContainer::sharedInstance()->setCrashWrapper(
      std::make_shared<TracedCrashWrapper>());
  const RurereOptions options;
  // The wrapper reports a tracer here too, but without bit 0x4000 nobody asks it.
  EXPECT_TRUE(ProbeIntegration(0x40).installWithOptions(options)) << "bit not asked for";
  EXPECT_FALSE(ProbeIntegration(0x4040).installWithOptions(options));
  const auto lines = linesWith("Not going to enable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Not going to enable ProbeIntegration because the debugger is attached."),
            std::string::npos)
      << lines[0];

  // The app-hang integration asks for it too, and then makes no tracker.
  const auto integration = std::make_shared<RurereANRTrackingIntegration>(nullptr);
  EXPECT_FALSE(integration->installWithOptions(options));
  // A refused install must leave the container without a tracker and not merely return false.
  EXPECT_EQ(RurereDependencyContainer::sharedInstance()->anrTracker(), nullptr);
  EXPECT_EQ(linesWith("Not going to enable RurereANRTrackingIntegration because the debugger is "
                      "attached.")
                .size(),
            1u);
}

TEST(CrashWrapperTracing, ATracedProcessKnowsItIsTraced) {
  EXPECT_FALSE(RurereCrashWrapper().isBeingTraced()) << "the test runner is not traced";
  // A child that asks its parent to trace it sees a tracer in its status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit codes keep the outcomes apart: 3 means the system refused the trace request, 1
    // means the wrapper missed the tracer. _exit skips the exit handlers and buffered output the
    // child copied from the test runner.
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    _exit(RurereCrashWrapper().isBeingTraced() ? 0 : 1);
  }
  const auto end = pexamo::test::waitForChild(child);
  EXPECT_TRUE(end.succeeded()) << end.describe();
}

// ProbeIntegration sits in an unnamed namespace inside rurere, so both levels have to be stripped
// from the name. The logged refusals use this short form.
TEST(IntegrationName, IsTheClassNameWithoutNamespaces) {
  EXPECT_EQ(ProbeIntegration(0).integrationName(), "ProbeIntegration");
  EXPECT_EQ(RurereANRTrackingIntegration(nullptr).integrationName(),
            "RurereANRTrackingIntegration");
  // 0x40 plus 0x4000: app-hang tracking must be enabled and no debugger attached.
  EXPECT_EQ(RurereANRTrackingIntegration(nullptr).integrationOptions(), 0x4040u);
}

// ---------------------------------------------------------------------------
// Method replacement

using Text = std::function<std::string(Object&)>;

// The text is captured by value because the implementation stays in the class registry long after
// this call has returned.
Implementation textImplementation(std::string text) {
  return Implementation::make(Text([text](Object&) { return text; }));
}

// A factory whose replacement wraps the previous result: "<tag>(<previous>)".
RurereSwizzle::ImpFactory wrapping(std::string tag) {
  // The factory is given the info of the replacement being made, and the new implementation keeps
  // it alive through the shared pointer. The original is asked for at each call and not stored, so
  // later changes beneath show up. With tag "a" over a method returning "base" the result is
  // "a(base)".
  return [tag](const std::shared_ptr<const RurereSwizzleInfo>& info) {
    return Implementation::make(Text([tag, info](Object& self) {
      return tag + "(" + info->callOriginal<std::string>(self) + ")";
    }));
  };
}

// Sends through the runtime's method lookup, so it sees inherited and replaced methods just as any
// other caller would.
std::string call(Object& object, const char* selector = "describe") {
  return platform::runtime::send<std::string>(object, selector);
}

// A class name used by no earlier test of this process: the registry and the
// replacement records live for the process, also across repeated runs.
std::string freshName(const std::string& name) {
  // Atomic, and counted for the whole process, so two calls with the same name still give
  // different classes, for example "X#1" and "X#2".
  static std::atomic<int> counter{0};
  return name + "#" + std::to_string(++counter);
}

// A fresh base class with "describe" and a subclass that inherits it.
struct ClassPair {
  // Only the base gets the method. The child must be left without one, as the tests on inheritance
  // rely on it.
  explicit ClassPair(const std::string& name)
      : base(platform::runtime::registerClass(freshName("IntegBase" + name))),
        child(platform::runtime::registerClass(freshName("IntegChild" + name), &base)) {
    base.addMethod("describe", textImplementation("base"));
  }
  // Must stay declared above child: members are initialised in the order of declaration, and the
  // child's registration takes the address of base. Both refer to classes owned by the registry.
  Class& base;
  Class& child;
};

using Swizzle = WithCapturedLog;

// The two guarding modes remember what was replaced under a key, so without one they refuse, log
// the reason and leave the method alone.
TEST_F(Swizzle, ModesThatGuardNeedAKey) {
  const ClassPair classes("NullKey");
  for (const auto mode :
       {RurereSwizzleMode::OncePerClass, RurereSwizzleMode::OncePerClassAndSuperclasses}) {
    const auto before = log_->lines().size();
    EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("x"), mode,
                                                      nullptr));
    const auto lines = log_->lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "Key may not be NULL if mode is not RurereSwizzleModeAlways.");
  }
  Object object(classes.base);
  EXPECT_EQ(call(object), "base");
}

TEST_F(Swizzle, OncePerClassRefusesTheSameClassUnderTheSameKey) {
  const ClassPair classes("OncePerClass");
  // The address is the key, not the value: both keys hold 0 and are still different. They are
  // static because the records live as long as the process, and the address of a local could come
  // up again for another key.
  static const char key = 0;
  static const char otherKey = 0;
  Object object(classes.base);
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("a"),
                                                   RurereSwizzleMode::OncePerClass, &key));
  EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("b"),
                                                    RurereSwizzleMode::OncePerClass, &key));
  EXPECT_EQ(call(object), "a(base)") << "the first replacement stays in force";
  // The wider mode includes the class itself, so the record made in the narrower mode blocks it as
  // well. The two modes share their records for a key.
  EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("b"),
                                                    RurereSwizzleMode::OncePerClassAndSuperclasses,
                                                    &key));

  // The subclass is another class for mode 1.
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.child, wrapping("c"),
                                                   RurereSwizzleMode::OncePerClass, &key));
  // Another key keeps its own record.
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("d"),
                                                   RurereSwizzleMode::OncePerClass, &otherKey));
  // The refused "b" left no layer. Only "a", and "d" under the other key, were applied, the newest
  // outermost.
  EXPECT_EQ(call(object), "d(a(base))");
  Object child(classes.child);
  EXPECT_EQ(call(child), "c(d(a(base)))") << "the inherited method follows the superclass";
}

TEST_F(Swizzle, OncePerClassTreeRefusesSubclassesOfARecordedClass) {
  const ClassPair classes("ClassTree");
  // A second level below the recorded class, so the check has to climb the whole chain and not
  // look just at the direct superclass.
  Class& grandchild =
      platform::runtime::registerClass(freshName("IntegGrandchildClassTree"), &classes.child);
  static const char key = 0;
  ASSERT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("a"),
                                                   RurereSwizzleMode::OncePerClassAndSuperclasses,
                                                   &key));
  EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod("describe", classes.child, wrapping("b"),
                                                    RurereSwizzleMode::OncePerClassAndSuperclasses,
                                                    &key));
  EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod(
      "describe", grandchild, wrapping("b"), RurereSwizzleMode::OncePerClassAndSuperclasses, &key));
  // A refused replacement must not give the subclass a method of its own, or the subclass would
  // stop following its superclass.
  EXPECT_FALSE(classes.child.ownImplementation("describe").has_value());
  Object object(grandchild);
  EXPECT_EQ(call(object), "a(base)");
  // The query tells whether this very class has a record. It does not look at superclasses, unlike
  // the guard that refused the child above.
  EXPECT_FALSE(RurereSwizzle::isClassSwizzled(classes.child, &key));
  EXPECT_TRUE(RurereSwizzle::isClassSwizzled(classes.base, &key));
}

// This mode skips the check for an earlier replacement but still writes a record when given a key,
// which is why the guarded mode is refused afterwards. It also accepts a null key.
TEST_F(Swizzle, AlwaysReplacesAgainAndStillRecordsTheClass) {
  const ClassPair classes("Always");
  static const char key = 0;
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("a"),
                                                   RurereSwizzleMode::Always, &key));
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("b"),
                                                   RurereSwizzleMode::Always, &key));
  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("c"),
                                                   RurereSwizzleMode::Always, nullptr));
  EXPECT_TRUE(RurereSwizzle::isClassSwizzled(classes.base, &key));
  EXPECT_FALSE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("d"),
                                                    RurereSwizzleMode::OncePerClass, &key));
  Object object(classes.base);
  // Three layers, the last one outermost; the refused "d" is absent.
  EXPECT_EQ(call(object), "c(b(a(base)))");
}

// Replacing an inherited method adds one to the subclass and leaves the superclass alone. The
// original is then whatever the superclass runs at the moment of the call, not what it ran when
// the replacement was made.
TEST_F(Swizzle, AnInheritedMethodCallsWhatTheSuperclassRunsAtEachCall) {
  const ClassPair classes("Inherited");
  static const char key = 0;
  ASSERT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.child, wrapping("child"),
                                                   RurereSwizzleMode::OncePerClass, &key));
  EXPECT_TRUE(classes.child.ownImplementation("describe").has_value())
      << "the replacement is the subclass's own";
  Object base(classes.base);
  Object child(classes.child);
  EXPECT_EQ(call(base), "base") << "the superclass is untouched";
  EXPECT_EQ(call(child), "child(base)");

  // Changes the superclass after the child was hooked. An original captured at hook time would
  // still give "child(base)" below.
  classes.base.replaceMethod("describe", textImplementation("base v2"));
  EXPECT_EQ(call(child), "child(base v2)");

  // Nothing to put back: the subclass had no method of its own.
  EXPECT_FALSE(RurereSwizzle::restoreInstanceMethod("describe", classes.child, &key));
}

TEST_F(Swizzle, ReplacementsCarryArgumentsAndResults) {
  Class& cls = platform::runtime::registerClass(freshName("IntegArguments"));
  using Add = std::function<int(Object&, int, int)>;
  // Stored and called with the same signature, Add; the replacement and callOriginal<int> below
  // have to keep to it too.
  cls.addMethod("add", Implementation::make(Add([](Object&, int a, int b) { return a + b; })));
  std::atomic<int> calls{0};
  ASSERT_TRUE(RurereSwizzle::swizzleInstanceMethod(
      "add", cls,
      [&calls](const std::shared_ptr<const RurereSwizzleInfo>& info) {
        EXPECT_EQ(info->selector(), "add");
        return Implementation::make(Add([info, &calls](Object& self, int a, int b) {
          ++calls;
          return 10 * info->callOriginal<int>(self, a, b);
        }));
      },
      RurereSwizzleMode::Always, nullptr));
  Object object(cls);
  // The original gives 2 + 3 = 5 and the replacement multiplies by 10, so 50 shows that both
  // arguments went down and the result came back up. The counter shows that the replacement ran
  // once.
  EXPECT_EQ(platform::runtime::send<int>(object, "add", 2, 3), 50);
  EXPECT_EQ(calls.load(), 1);
}

// A class method is stored under its name with a "+" in front. swizzleClassMethod takes the bare
// name and must hit that slot, not the instance method of the same name.
TEST_F(Swizzle, ClassMethodsLiveInPlusSlots) {
  Class& cls = platform::runtime::registerClass(freshName("IntegClassMethods"));
  cls.addMethod("+make", textImplementation("made"));
  cls.addMethod("make", textImplementation("instance"));
  ASSERT_TRUE(RurereSwizzle::swizzleClassMethod("make", cls, wrapping("hooked")));
  Object object(cls);
  EXPECT_EQ(call(object, "+make"), "hooked(made)");
  EXPECT_EQ(call(object, "make"), "instance");
}

TEST_F(Swizzle, RestorePutsTheClassBackAndAllowsANewReplacement) {
  const ClassPair classes("Restore");
  static const char key = 0;
  Object object(classes.base);
  ASSERT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("a"),
                                                   RurereSwizzleMode::OncePerClass, &key));
  ASSERT_EQ(call(object), "a(base)");
  EXPECT_TRUE(RurereSwizzle::restoreInstanceMethod("describe", classes.base, &key));
  EXPECT_EQ(call(object), "base");
  // Restoring also clears the record, which is what lets the guarded mode succeed again under the
  // same key further down.
  EXPECT_FALSE(RurereSwizzle::isClassSwizzled(classes.base, &key));
  EXPECT_FALSE(RurereSwizzle::restoreInstanceMethod("describe", classes.base, &key))
      << "nothing left to undo";

  EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", classes.base, wrapping("b"),
                                                   RurereSwizzleMode::OncePerClass, &key));
  EXPECT_EQ(call(object), "b(base)");

  // A replacement made by someone else on top is not undone from beneath.
  classes.base.replaceMethod("describe", textImplementation("other"));
  // The method now in place is not the one this key installed. Putting the old one back would wipe
  // out the other party's replacement, so the call reports false and changes nothing.
  EXPECT_FALSE(RurereSwizzle::restoreInstanceMethod("describe", classes.base, &key));
  EXPECT_EQ(call(object), "other");
}

TEST_F(Swizzle, AnInfoWithoutProviderSaysSoAndHasNoOriginal) {
  // The info is made directly, without the provider that swizzling would supply, so asking for the
  // original gives no value and logs the cause.
  const RurereSwizzleInfo info("describe", nullptr);
  EXPECT_FALSE(info.getOriginalImplementation().has_value());
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "_impProviderBlock can't be missing");
}

// Three threads keep calling while forty replacements go in. A call may see any number of layers,
// but never a broken chain or a missing original.
TEST_F(Swizzle, CallsDuringReplacementsAlwaysReachTheOriginal) {
  const ClassPair classes("Concurrent");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      Object object(classes.child);
      while (!stop.load()) {
        const auto text = call(object);
        // "base" inside any number of complete "w(...)" layers.
        const std::size_t layers = text.size() >= 4 ? (text.size() - 4) / 3 : 0;
        std::string expected;
        for (std::size_t j = 0; j < layers; ++j) expected += "w(";
        expected += "base";
        expected.append(layers, ')');
        // Counted and checked once at the end, so that a broken chain does not flood the output
        // from three threads.
        if (text != expected) ++wrong;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Alternates between subclass and superclass, so calls race both a change to the class they
    // start in and one to the class they pass on to.
    Class& target = i % 2 == 0 ? classes.child : classes.base;
    EXPECT_TRUE(RurereSwizzle::swizzleInstanceMethod("describe", target, wrapping("w"),
                                                     RurereSwizzleMode::Always, nullptr));
  }
  // Has to come before the joins, as the callers loop until they see it.
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
  Object object(classes.child);
  const auto text = call(object);
  // All forty layers show on the child, twenty of its own and twenty reached through the base: 40
  // * 3 + 4 = 124 characters. A replacement lost in the race would make the text shorter.
  EXPECT_EQ(text.size(), 40 * 3 + std::string("base").size()) << text;
}

}  // namespace
}  // namespace rurere
