// RurereOptions: the reporting SDK's whole configuration. Made with defaults,
// adjusted by the application (in code or from a dictionary), handed to the
// SDK at start and then only read.
//
// Plain settings are public members; the settings with rules (the DSN, the
// sample rates, tracing, the integration and target lists, the spotlight
// switch) go through setters. No lock guards the object: configure it on one
// thread before start; afterwards any thread may read it.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/system/environment.h"
#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/event_level.h"
#include "telemetry/rurere/core/http_status_code_range.h"
#include "telemetry/rurere/core/regular_expression.h"

namespace platform {
class URLSession;
class URLSessionDelegate;
}  // namespace platform

namespace rurere {

class RurereEvent;
class RurereBreadcrumb;
class RurereScope;
class RurereSamplingContext;

using RurereBeforeSendEventCallback =
    std::function<std::shared_ptr<RurereEvent>(std::shared_ptr<RurereEvent>)>;
using RurereBeforeBreadcrumbCallback =
    std::function<std::shared_ptr<RurereBreadcrumb>(std::shared_ptr<RurereBreadcrumb>)>;
using RurereOnCrashedLastRunCallback = std::function<void(const std::shared_ptr<RurereEvent>&)>;
using RurereInitialScopeCallback =
    std::function<std::shared_ptr<RurereScope>(std::shared_ptr<RurereScope>)>;
// Answers a sample rate in [0, 1], or none.
using RurereTracesSamplerCallback =
    std::function<std::optional<double>(const std::shared_ptr<RurereSamplingContext>&)>;
using RurereBeforeEmitMetricCallback =
    std::function<bool(const std::string& key, const std::map<std::string, std::string>& tags)>;

// One element of a URL target list: a text (matched as a substring by the
// readers), a regular expression, or some other value that the setters
// report and keep, and the readers ignore.
using RurereUrlTarget = std::variant<std::string, RurereRegularExpression, platform::Value>;

// Experimental switches; none in this version.
class RurereExperimentalOptions final {
 public:
  void validateOptions(const platform::Value& options);
};

// Objects a dictionary of options cannot carry as values: the callbacks (as
// std::any holding exactly the callback types above, or the URL-session
// pointers), keyed by the option's dictionary key ("beforeSend",
// "urlSession", ...). A value of another type counts as absent.
using RurereOptionObjects = std::map<std::string, std::any, std::less<>>;

class RurereOptions final {
 public:
  // The defaults; `environment` supplies "RURERE_DSN".
  explicit RurereOptions(const platform::system::EnvironmentLookup& environment =
                             platform::system::processEnvironment());

  // Options from a dictionary: nullptr, with the DSN error in `error`, when
  // the "dsn" entry is missing or invalid (a null "dsn" means no DSN).
  static std::shared_ptr<RurereOptions> initWithDict(
      const platform::Value& options, const RurereOptionObjects& objects = {},
      std::optional<platform::Error>* error = nullptr,
      const platform::system::EnvironmentLookup& environment =
          platform::system::processEnvironment());
  // Applies a dictionary to these options; false (and the DSN error) when its
  // DSN is missing or invalid, in which case later keys are not read.
  bool validateOptions(const platform::Value& options, const RurereOptionObjects& objects = {},
                       std::optional<platform::Error>* error = nullptr);

  // The default integrations, by class name, in installation order.
  static std::vector<std::string> defaultIntegrations();

  // --- settings with rules ---
  const std::optional<std::string>& dsn() const { return dsn_; }
  // Parses the text: on success keeps it and the parsed DSN; on failure the
  // parsed DSN becomes none, the text keeps its old value and the error is
  // logged.
  void setDsn(std::optional<std::string> dsn);
  const std::shared_ptr<RurereDsn>& parsedDsn() const { return parsedDsn_; }
  void setParsedDsn(std::shared_ptr<RurereDsn> dsn) { parsedDsn_ = std::move(dsn); }

  const std::vector<std::string>& integrations() const { return integrations_; }
  // Deprecated: logs a warning, then stores the list.
  void setIntegrations(std::vector<std::string> integrations);

  const std::optional<double>& sampleRate() const { return sampleRate_; }
  // A value outside [0, 1] stores 1.
  void setSampleRate(std::optional<double> rate);
  const std::optional<double>& tracesSampleRate() const { return tracesSampleRate_; }
  // A value in [0, 1] is stored and turns tracing on unless tracing was set
  // explicitly; any other value stores 0.
  void setTracesSampleRate(std::optional<double> rate);
  const RurereTracesSamplerCallback& tracesSampler() const { return tracesSampler_; }
  void setTracesSampler(RurereTracesSamplerCallback sampler);
  bool enableTracing() const { return enableTracing_; }
  // With true and neither a rate nor a sampler, the traces rate becomes 1.
  void setEnableTracing(bool enable);
  bool isTracingEnabled() const;

  const std::optional<double>& profilesSampleRate() const { return profilesSampleRate_; }
  // A value outside [0, 1] stores 0.
  void setProfilesSampleRate(std::optional<double> rate);
  bool isProfilingEnabled() const;
  bool enableProfiling_DEPRECATED_TEST_ONLY() const { return enableProfiling; }
  void setEnableProfiling_DEPRECATED_TEST_ONLY(bool enable) { enableProfiling = enable; }

  bool enableSpotlight() const { return enableSpotlight_; }
  // true logs a warning: the local debugging server is for development.
  void setEnableSpotlight(bool enable);

  const std::vector<RurereUrlTarget>& tracePropagationTargets() const {
    return tracePropagationTargets_;
  }
  // Reports each element that is neither a text nor a regular expression;
  // stores the list unchanged.
  void setTracePropagationTargets(std::vector<RurereUrlTarget> targets);
  const std::vector<RurereUrlTarget>& failedRequestTargets() const { return failedRequestTargets_; }
  void setFailedRequestTargets(std::vector<RurereUrlTarget> targets);

  const std::vector<std::string>& inAppIncludes() const { return inAppIncludes_; }
  const std::vector<std::string>& inAppExcludes() const { return inAppExcludes_; }
  void addInAppInclude(std::string prefix) { inAppIncludes_.push_back(std::move(prefix)); }
  void addInAppExclude(std::string prefix) { inAppExcludes_.push_back(std::move(prefix)); }

  bool enableMetricKit() const { return enableMetricKit_; }
  void setEnableMetricKit(bool enable) { enableMetricKit_ = enable; }

  RurereExperimentalOptions& experimental() { return experimental_; }
  const RurereExperimentalOptions& experimental() const { return experimental_; }

  const std::weak_ptr<platform::URLSessionDelegate>& urlSessionDelegate() const {
    return urlSessionDelegate_;
  }
  void setUrlSessionDelegate(const std::shared_ptr<platform::URLSessionDelegate>& delegate) {
    urlSessionDelegate_ = delegate;
  }

  // Accepted and ignored.
  void setMeasurement(const platform::Value&) {}

  // --- plain settings ---
  bool debug = false;
  RurereEventLevel diagnosticLevel = RurereEventLevel::debug;
  std::optional<std::string> releaseName;
  std::optional<std::string> dist;
  std::optional<std::string> environment = "production";
  bool enabled = true;
  double shutdownTimeInterval = 2.0;
  bool enableCrashHandler = true;
  // The real-time signal the SDK may use to park threads while it reads
  // their stacks (crash reports, app hangs, the profiler); 0 lets the SDK
  // choose one with no handler that the starting thread does not block.
  // Name one when the application uses real-time signals of its own.
  int threadSuspensionSignal = 0;
  std::uint64_t maxBreadcrumbs = 100;
  bool enableNetworkBreadcrumbs = true;
  std::uint64_t maxCacheItems = 30;
  RurereBeforeSendEventCallback beforeSend;
  RurereBeforeBreadcrumbCallback beforeBreadcrumb;
  RurereOnCrashedLastRunCallback onCrashedLastRun;
  bool enableAutoSessionTracking = true;
  bool enableGraphQLOperationTracking = false;
  bool enableWatchdogTerminationTracking = true;
  std::uint64_t sessionTrackingIntervalMillis = 30000;
  bool attachStacktrace = true;
  std::uint64_t maxAttachmentSize = 20 * 1024 * 1024;
  bool sendDefaultPii = false;
  bool enableAutoPerformanceTracing = true;
  bool enablePerformanceV2 = false;
  RurereInitialScopeCallback initialScope;
  bool enableNetworkTracking = true;
  bool enableFileIOTracing = true;
  std::shared_ptr<platform::URLSession> urlSession;
  bool enableSwizzling = true;
  std::set<std::string> swizzleClassNameExcludes;
  bool enableCoreDataTracing = true;
  bool enableAppLaunchProfiling = false;
  RurereTracesSamplerCallback profilesSampler;
  bool enableProfiling = false;
  bool sendClientReports = true;
  bool enableAppHangTracking = true;
  double appHangTimeoutInterval = 2.0;
  bool enableAutoBreadcrumbTracking = true;
  bool enableCaptureFailedRequests = true;
  std::vector<RurereHttpStatusCodeRange> failedRequestStatusCodes;
  bool enableTimeToFullDisplayTracing = false;
  bool swiftAsyncStacktraces = false;
  std::string cacheDirectoryPath;
  std::string spotlightUrl;
  bool enableMetrics = false;
  bool enableDefaultTagsForMetrics = true;
  bool enableSpanLocalMetricAggregation = true;
  RurereBeforeEmitMetricCallback beforeEmitMetric;
  bool enableContinuousProfiling = false;

 private:
  std::optional<std::string> dsn_;
  std::shared_ptr<RurereDsn> parsedDsn_;
  std::vector<std::string> integrations_;
  std::optional<double> sampleRate_ = 1.0;
  std::optional<double> tracesSampleRate_;
  RurereTracesSamplerCallback tracesSampler_;
  bool enableTracing_ = false;
  bool enableTracingManual_ = false;
  std::optional<double> profilesSampleRate_;
  bool enableSpotlight_ = false;
  std::vector<RurereUrlTarget> tracePropagationTargets_;
  std::vector<RurereUrlTarget> failedRequestTargets_;
  std::vector<std::string> inAppIncludes_;
  std::vector<std::string> inAppExcludes_;
  bool enableMetricKit_ = false;
  RurereExperimentalOptions experimental_;
  std::weak_ptr<platform::URLSessionDelegate> urlSessionDelegate_;
};

// True when the rate lies in [0, 1].
bool is_valid_sample_rate(double rate);

class RurereEnabledFeaturesBuilder final {
 public:
  // The names of the switched-on features sent with every event's SDK
  // record, in a fixed order.
  static std::vector<std::string> getEnabledFeaturesWithOptions(const RurereOptions& options);
};

}  // namespace rurere
