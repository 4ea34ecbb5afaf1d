/*
 * Builds the SDK's options in two layers: the constructor sets defaults from the environment and
 * the application bundle, then a dictionary and a map of typed objects override them key by key.
 * Values of the wrong kind are mostly passed over, and only an unusable DSN makes the whole
 * dictionary fail. Rates, tracing, targets and integrations go through their setters, which limit
 * ranges, switch tracing on or log warnings. Tracing depends on the order of these calls, since an
 * explicit switch stops later rates and samplers from changing it.
 */
#include "telemetry/rurere/core/options.h"

#include <cmath>
#include <limits>

#include "platform/system/bundle.h"
#include "platform/system/directories.h"
#include "telemetry/rurere/core/log.h"

namespace rurere {
namespace {

using platform::Value;

// The truth value an object answers when asked for one: booleans and numbers
// as themselves, texts by their first significant character (Y, y, T, t or a
// digit 1-9 after blanks, a sign and leading zeros). Other kinds have none.
std::optional<bool> truthValue(const Value& value) {
  if (value.isBool()) return *value.boolValue();
  // Any number other than zero counts as true, fractions included.
  if (const auto d = value.doubleValue()) return *d != 0.0;
  if (const auto* text = value.string()) {
    // " -007" skips the blank, the sign and the zeros and is true by its 7; "000" runs out of
    // characters and is false, as is "no".
    std::size_t i = 0;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t' || (*text)[i] == '\n' ||
                                (*text)[i] == '\r' || (*text)[i] == '\f' || (*text)[i] == '\v')) {
      ++i;
    }
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
    while (i < text->size() && (*text)[i] == '0') ++i;
    if (i >= text->size()) return false;
    const char c = (*text)[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
  }
  // No answer, which lets readBool leave the option at its earlier value.
  return std::nullopt;
}

// Booleans count as numbers here, so true given for a rate is read as 1.0.
bool isNumber(const Value& value) {
  return value.isNumber() || value.isBool();
}

double doubleOf(const Value& value) {
  if (value.isBool()) return *value.boolValue() ? 1.0 : 0.0;
  // Zero stands in for other kinds; the dictionary readers test isNumber first and so do not
  // depend on it.
  return value.doubleValue().value_or(0.0);
}

// An unsigned 32-bit reading, wrapping as the C conversion does.
std::uint32_t uint32Of(const Value& value) {
  if (value.isBool()) return *value.boolValue() ? 1u : 0u;
  // Integers are tried before the floating-point path, which could lose low digits of large ones.
  // 4294967297 wraps to 1 and -1 to 4294967295.
  if (const auto u = value.uintValue()) return static_cast<std::uint32_t>(*u);
  if (const auto i = value.intValue()) return static_cast<std::uint32_t>(*i);
  const double d = doubleOf(value);
  // Converting a double outside the 64-bit range is undefined, so infinities, NaN and values near
  // or past the limits give 0. What remains is cut toward zero before it wraps.
  if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(d));
}

// Items that are not text are dropped, and a value that is not an array gives an empty list.
std::vector<std::string> stringsOf(const Value& value) {
  std::vector<std::string> out;
  if (const auto* array = value.arrayValue()) {
    for (const auto& item : *array) {
      if (const auto* text = item.string()) out.push_back(*text);
    }
  }
  return out;
}

std::vector<RurereUrlTarget> targetsOf(const Value::Array& array) {
  std::vector<RurereUrlTarget> out;
  out.reserve(array.size());
  for (const auto& item : array) {
    if (const auto* text = item.string()) {
      out.emplace_back(*text);
    } else {
      // Kept as a raw value instead of being dropped, so that the setter can find it and warn.
      out.emplace_back(item);
    }
  }
  return out;
}

// A status-code range from {"min": n, "max": m} or from one code.
std::optional<RurereHttpStatusCodeRange> rangeOf(const Value& value) {
  // A single code becomes a range of one: 404 covers 404 to 404.
  if (const auto code = value.intValue()) {
    return RurereHttpStatusCodeRange::initWithStatusCode(static_cast<int>(*code));
  }
  const auto* min = value.find("min");
  const auto* max = value.find("max");
  // Both ends are needed, so {"min": 500} alone gives no range. The order is not checked; a
  // minimum above the maximum makes a range that contains no code.
  if (min != nullptr && max != nullptr && min->intValue() && max->intValue()) {
    return RurereHttpStatusCodeRange::initWithMin(static_cast<int>(*min->intValue()),
                                                  static_cast<int>(*max->intValue()));
  }
  return std::nullopt;
}

template <class T>
const T* objectOf(const RurereOptionObjects& objects, std::string_view key) {
  const auto it = objects.find(key);
  if (it == objects.end()) return nullptr;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The stored
  // type must be exactly T, so a bare lambda is not found as a callback type.
  return std::any_cast<T>(&it->second);
}

void warnAboutTargets(const std::vector<RurereUrlTarget>& targets, const char* message) {
  for (const auto& target : targets) {
    // One warning for each unsupported entry; the list itself is left unchanged.
    if (std::holds_alternative<Value>(target)) RURERE_LOG_WARNING(message);
  }
}

bool inUnitInterval(double rate) {
  // NaN fails both comparisons and so counts as out of range.
  return rate >= 0.0 && rate <= 1.0;
}

}  // namespace

void RurereExperimentalOptions::validateOptions(const platform::Value& /*options*/) {}

bool is_valid_sample_rate(double rate) {
  return inUnitInterval(rate);
}

RurereOptions::RurereOptions(const platform::system::EnvironmentLookup& environmentLookup) {
  // Assigned directly, because setIntegrations would log its deprecation warning for every new
  // options object.
  integrations_ = defaultIntegrations();
  // The default hands the scope back unchanged.
  initialScope = [](std::shared_ptr<RurereScope> scope) { return scope; };
  // Passing no rate leaves tracing off; a rate, even 0.0, would turn its switch on.
  setTracesSampleRate(std::nullopt);
  setProfilesSampleRate(std::nullopt);
  setEnableSpotlight(false);
  spotlightUrl = "http://localhost:8969/stream";

  // Read during construction, so a DSN set later in code or by the dictionary takes its place.
  if (const auto dsnText = platform::system::nonEmptyVariable(environmentLookup, "RURERE_DSN")) {
    setDsn(*dsnText);
  }

  const auto bundle = platform::system::mainBundle();
  // The application's own executable counts as in-app from the start; includes from the dictionary
  // are added to it.
  if (!bundle.executableName.empty()) inAppIncludes_.push_back(bundle.executableName);
  const auto orNull = [](const std::string& text) { return text.empty() ? "(null)" : text; };
  releaseName = orNull(bundle.identifier) + "@" + orNull(bundle.shortVersion) + "+" +
                orNull(bundle.buildNumber);

  // The pattern matches any URL, so neither target list narrows anything until it is replaced.
  const RurereRegularExpression everything(".*", true);
  setTracePropagationTargets({everything});
  setFailedRequestTargets({everything});
  // Server errors only; a 404 lies outside the default range.
  failedRequestStatusCodes = {RurereHttpStatusCodeRange::initWithMin(500, 599)};

  cacheDirectoryPath = platform::system::cachesDirectory(environmentLookup).string();
  setEnableMetricKit(false);
}

std::vector<std::string> RurereOptions::defaultIntegrations() {
  return {
      "RurereCrashIntegration",
      "RurereANRTrackingIntegration",
      "RurereAutoBreadcrumbTrackingIntegration",
      "RurereAutoSessionTrackingIntegration",
      "RurereCoreDataTrackingIntegration",
      "RurereFileIOTrackingIntegration",
      "RurereNetworkTrackingIntegration",
      "RurereSwiftAsyncIntegration",
      // The diagnostics source behind it exists on every system we run on.
      "RurereMetricKitIntegration",
  };
}

void RurereOptions::setDsn(std::optional<std::string> dsn) {
  std::optional<platform::Error> error;
  // No text fails like the empty text.
  parsedDsn_ = RurereDsn::initWithString(dsn.value_or(std::string()), &error);
  if (parsedDsn_) {
    dsn_ = std::move(dsn);
    return;
  }
  RURERE_LOG_ERROR("Could not parse the DSN: " + (error ? error->description() : std::string()) +
                   ".");
}

void RurereOptions::setIntegrations(std::vector<std::string> integrations) {
  // Logged on every call, including the one validateOptions makes for an "integrations" list.
  RURERE_LOG_WARNING(
      "Setting `RurereOptions.integrations` is deprecated. Integrations should be enabled or "
      "disabled using their respective `RurereOptions.enable*` property.");
  integrations_ = std::move(integrations);
}

void RurereOptions::setSampleRate(std::optional<double> rate) {
  if (!rate || inUnitInterval(*rate)) {
    sampleRate_ = rate;
  } else {
    // An invalid rate such as 1.5 or -0.1 becomes 1.0 here, whereas the trace and profile rates
    // fall back to 0.0.
    sampleRate_ = 1.0;
  }
}

void RurereOptions::setTracesSampleRate(std::optional<double> rate) {
  if (!rate) {
    tracesSampleRate_ = std::nullopt;
  } else if (inUnitInterval(*rate)) {
    tracesSampleRate_ = rate;
    // A valid rate switches tracing on unless setEnableTracing has already decided. A rate of 0.0
    // does so too, but isTracingEnabled still answers false without a sampler.
    if (!enableTracingManual_) enableTracing_ = true;
  } else {
    // An invalid rate does not touch the switch.
    tracesSampleRate_ = 0.0;
  }
}

void RurereOptions::setTracesSampler(RurereTracesSamplerCallback sampler) {
  tracesSampler_ = std::move(sampler);
  // An empty sampler turns nothing on, and clearing a sampler does not turn tracing off again.
  if (tracesSampler_ && !enableTracingManual_) enableTracing_ = true;
}

void RurereOptions::setEnableTracing(bool enable) {
  enableTracing_ = enable;
  // Switching on with neither a rate nor a sampler would leave isTracingEnabled false, so the rate
  // becomes 1.0. A rate already set is kept, even 0.0.
  if (enable && !tracesSampleRate_ && !tracesSampler_) tracesSampleRate_ = 1.0;
  // Set for false as well: after an explicit "off", a later rate or sampler no longer turns
  // tracing on.
  enableTracingManual_ = true;
}

bool RurereOptions::isTracingEnabled() const {
  // The switch alone is not enough; a rate above zero or a sampler must stand behind it.
  return enableTracing_ && ((tracesSampleRate_ && *tracesSampleRate_ > 0) || tracesSampler_);
}

void RurereOptions::setProfilesSampleRate(std::optional<double> rate) {
  if (!rate || inUnitInterval(*rate)) {
    profilesSampleRate_ = rate;
  } else {
    profilesSampleRate_ = 0.0;
  }
}

bool RurereOptions::isProfilingEnabled() const {
  // Any one of the three suffices, so a rate of 0.0 does not stop profiling when a sampler or the
  // flag is set.
  return (profilesSampleRate_ && *profilesSampleRate_ > 0) || profilesSampler || enableProfiling;
}

void RurereOptions::setEnableSpotlight(bool enable) {
  enableSpotlight_ = enable;
  if (enable) {
    RURERE_LOG_WARNING(
        "Enabling Zarerovuz for a release build. We recommend running Zarerovuz only for local "
        "development.");
  }
}

void RurereOptions::setTracePropagationTargets(std::vector<RurereUrlTarget> targets) {
  // Checked before the move below, which empties the parameter. Unsupported entries are stored all
  // the same.
  warnAboutTargets(targets,
                   "Only instances of NSString and NSRegularExpression are supported inside "
                   "tracePropagationTargets.");
  tracePropagationTargets_ = std::move(targets);
}

void RurereOptions::setFailedRequestTargets(std::vector<RurereUrlTarget> targets) {
  warnAboutTargets(targets,
                   "Only instances of NSString and NSRegularExpression are supported inside "
                   "failedRequestTargets.");
  failedRequestTargets_ = std::move(targets);
}

std::shared_ptr<RurereOptions> RurereOptions::initWithDict(
    const platform::Value& options, const RurereOptionObjects& objects,
    std::optional<platform::Error>* error,
    const platform::system::EnvironmentLookup& environmentLookup) {
  // Starts from full defaults, so keys the dictionary lacks keep them. On failure this partly
  // filled object is dropped and the caller gets null.
  auto result = std::make_shared<RurereOptions>(environmentLookup);
  std::optional<platform::Error> failure;
  if (!result->validateOptions(options, objects, &failure)) {
    // The description is read before the error is moved out to the caller.
    RURERE_LOG_ERROR("Failed to initialize RurereOptions: " +
                     (failure ? failure->description() : std::string()));
    if (error != nullptr) *error = std::move(failure);
    return nullptr;
  }
  return result;
}

// Each key is read on its own, and a missing one leaves its option alone, with the DSN as the
// exception. When the DSN fails, only the debug switch and the diagnostic level have been applied.
bool RurereOptions::validateOptions(const platform::Value& options,
                                    const RurereOptionObjects& objects,
                                    std::optional<platform::Error>* error) {
  const auto entry = [&](std::string_view key) -> const Value* {
    const Value* value = options.find(key);
    return value;
  };
  const auto readBool = [&](std::string_view key, bool& target) {
    const Value* value = entry(key);
    if (value == nullptr || value->isNull()) return;
    if (const auto truth = truthValue(*value)) target = *truth;
  };
  // The target type is generic so that plain and optional strings can share this reader.
  const auto readString = [&](std::string_view key, auto& target) {
    const Value* value = entry(key);
    if (value != nullptr && value->isString()) target = *value->string();
  };
  const auto readDouble = [&](std::string_view key, double& target) {
    const Value* value = entry(key);
    if (value != nullptr && isNumber(*value)) target = doubleOf(*value);
  };
  const auto readUInt32 = [&](std::string_view key, std::uint64_t& target) {
    const Value* value = entry(key);
    // The result is wrapped to 32 bits before it is widened, so -1 becomes 4294967295 in the
    // 64-bit option.
    if (value != nullptr && isNumber(*value)) target = uint32Of(*value);
  };
  const auto readRate = [&](std::string_view key, auto setter) {
    const Value* value = entry(key);
    // Goes through the setter to get its range check and, for traces, its effect on the tracing
    // switch.
    if (value != nullptr && isNumber(*value)) (this->*setter)(doubleOf(*value));
  };
  const auto readObject = [&]<class T>(std::string_view key, T& target) {
    if (const T* object = objectOf<T>(objects, key)) target = *object;
  };

  readBool("debug", debug);
  if (const Value* level = entry("diagnosticLevel"); level != nullptr && level->isString()) {
    // level_from_name would turn an unknown name into error; this search leaves the current level
    // alone instead.
    for (std::uint32_t i = 0; i <= 5; ++i) {
      const auto candidate = static_cast<RurereEventLevel>(i);
      if (*level->string() == level_name(candidate)) {
        diagnosticLevel = candidate;
        break;
      }
    }
  }

  // A missing or non-text value is parsed as empty text and fails. An explicit null skips the
  // check and keeps whatever DSN the constructor found.
  if (const Value* dsnValue = entry("dsn"); dsnValue == nullptr || !dsnValue->isNull()) {
    const std::string text =
        dsnValue != nullptr && dsnValue->isString() ? *dsnValue->string() : std::string();
    std::optional<platform::Error> dsnError;
    parsedDsn_ = RurereDsn::initWithString(text, &dsnError);
    if (!parsedDsn_) {
      if (error != nullptr) *error = std::move(dsnError);
      return false;
    }
  }

  readString("release", releaseName);
  readString("environment", environment);
  readString("dist", dist);
  readBool("enabled", enabled);
  readDouble("shutdownTimeInterval", shutdownTimeInterval);
  readBool("enableCrashHandler", enableCrashHandler);
  // A local is needed because the reader fills a 64-bit unsigned value and the option is an int.
  if (std::uint64_t signal = 0; entry("threadSuspensionSignal") != nullptr) {
    readUInt32("threadSuspensionSignal", signal);
    threadSuspensionSignal = static_cast<int>(signal);
  }
  readUInt32("maxBreadcrumbs", maxBreadcrumbs);
  readBool("enableNetworkBreadcrumbs", enableNetworkBreadcrumbs);
  readUInt32("maxCacheItems", maxCacheItems);
  readString("cacheDirectoryPath", cacheDirectoryPath);
  readObject("beforeSend", beforeSend);
  readObject("beforeBreadcrumb", beforeBreadcrumb);
  readObject("onCrashedLastRun", onCrashedLastRun);
  if (const Value* list = entry("integrations"); list != nullptr && list->isArray()) {
    setIntegrations(stringsOf(*list));
  }
  readRate("sampleRate", &RurereOptions::setSampleRate);
  readBool("enableAutoSessionTracking", enableAutoSessionTracking);
  readBool("enableGraphQLOperationTracking", enableGraphQLOperationTracking);
  readBool("enableWatchdogTerminationTracking", enableWatchdogTerminationTracking);
  readBool("swiftAsyncStacktraces", swiftAsyncStacktraces);
  readUInt32("sessionTrackingIntervalMillis", sessionTrackingIntervalMillis);
  readBool("attachStacktrace", attachStacktrace);
  readUInt32("maxAttachmentSize", maxAttachmentSize);
  readBool("sendDefaultPii", sendDefaultPii);
  readBool("enableAutoPerformanceTracing", enableAutoPerformanceTracing);
  readBool("enablePerformanceV2", enablePerformanceV2);
  readBool("enableCaptureFailedRequests", enableCaptureFailedRequests);
  readBool("enableTimeToFullDisplayTracing", enableTimeToFullDisplayTracing);
  readObject("initialScope", initialScope);
  readBool("enableAppHangTracking", enableAppHangTracking);
  readDouble("appHangTimeoutInterval", appHangTimeoutInterval);
  readBool("enableNetworkTracking", enableNetworkTracking);
  readBool("enableFileIOTracing", enableFileIOTracing);
  // Rate and sampler come before "enableTracing", so that setEnableTracing sees them. In the other
  // order, a sampler with tracing set to true would also leave a rate of 1.0 behind.
  readRate("tracesSampleRate", &RurereOptions::setTracesSampleRate);
  if (const auto* sampler = objectOf<RurereTracesSamplerCallback>(objects, "tracesSampler")) {
    setTracesSampler(*sampler);
  }
  // Only numbers and booleans are taken; unlike with readBool, the text "true" is ignored.
  if (const Value* tracing = entry("enableTracing"); tracing != nullptr && isNumber(*tracing)) {
    setEnableTracing(doubleOf(*tracing) != 0.0);
  }
  if (const Value* list = entry("inAppIncludes"); list != nullptr && list->isArray()) {
    // Added to the existing includes, whereas the excludes below replace their list.
    for (auto& prefix : stringsOf(*list)) addInAppInclude(std::move(prefix));
  }
  if (const Value* list = entry("inAppExcludes"); list != nullptr && list->isArray()) {
    inAppExcludes_ = stringsOf(*list);
  }
  readObject("urlSession", urlSession);
  if (const auto* delegate =
          objectOf<std::shared_ptr<platform::URLSessionDelegate>>(objects, "urlSessionDelegate")) {
    setUrlSessionDelegate(*delegate);
  }
  readBool("enableSwizzling", enableSwizzling);
  if (const Value* list = entry("swizzleClassNameExcludes"); list != nullptr && list->isArray()) {
    const auto names = stringsOf(*list);
    swizzleClassNameExcludes = std::set<std::string>(names.begin(), names.end());
  }
  readBool("enableCoreDataTracing", enableCoreDataTracing);
  readRate("profilesSampleRate", &RurereOptions::setProfilesSampleRate);
  readObject("profilesSampler", profilesSampler);
  readBool("enableProfiling", enableProfiling);
  readBool("enableAppLaunchProfiling", enableAppLaunchProfiling);
  readBool("enableContinuousProfiling", enableContinuousProfiling);
  readBool("sendClientReports", sendClientReports);
  readBool("enableAutoBreadcrumbTracking", enableAutoBreadcrumbTracking);
  if (const Value* list = entry("tracePropagationTargets"); list != nullptr && list->isArray()) {
    setTracePropagationTargets(targetsOf(*list->arrayValue()));
  }
  if (const Value* list = entry("failedRequestStatusCodes"); list != nullptr && list->isArray()) {
    std::vector<RurereHttpStatusCodeRange> ranges;
    for (const auto& item : *list->arrayValue()) {
      // Unreadable items are skipped. The result replaces the default range, so a list without one
      // readable item matches no status code.
      if (const auto range = rangeOf(item)) ranges.push_back(*range);
    }
    failedRequestStatusCodes = std::move(ranges);
  }
  if (const Value* list = entry("failedRequestTargets"); list != nullptr && list->isArray()) {
    setFailedRequestTargets(targetsOf(*list->arrayValue()));
  }
  readBool("enableMetricKit", enableMetricKit_);
  // Written straight to the field, so enabling it from the dictionary logs no warning, unlike
  // setEnableSpotlight.
  readBool("enableSpotlight", enableSpotlight_);
  readString("spotlightUrl", spotlightUrl);
  readBool("enableMetrics", enableMetrics);
  readBool("enableDefaultTagsForMetrics", enableDefaultTagsForMetrics);
  readBool("enableSpanLocalMetricAggregation", enableSpanLocalMetricAggregation);
  readObject("beforeEmitMetric", beforeEmitMetric);
  if (const Value* experimentalValue = entry("experimental");
      experimentalValue != nullptr && experimentalValue->isDictionary()) {
    experimental_.validateOptions(*experimentalValue);
  }
  return true;
}

// Reports the switches as they stand at the call, in a fixed order; with all of them off the list
// is empty.
std::vector<std::string> RurereEnabledFeaturesBuilder::getEnabledFeaturesWithOptions(
    const RurereOptions& options) {
  std::vector<std::string> features;
  if (options.enableCaptureFailedRequests) features.emplace_back("captureFailedRequests");
  if (options.enablePerformanceV2) features.emplace_back("performanceV2");
  if (options.enableTimeToFullDisplayTracing) features.emplace_back("timeToFullDisplayTracing");
  if (options.enableAppLaunchProfiling) features.emplace_back("appLaunchProfiling");
  if (options.swiftAsyncStacktraces) features.emplace_back("swiftAsyncStacktraces");
  if (options.enableMetrics) features.emplace_back("metrics");
  return features;
}

}  // namespace rurere
