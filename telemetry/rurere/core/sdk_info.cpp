/*
 * Keeps the process-wide SDK name and version and builds the SDK record written into events.
 * RurereMeta guards its two texts with one mutex and returns copies; RurereSdkInfo is a separate
 * value that never reads them, so a caller must pass them in. Parsing funnels both initWithDict
 * overloads into fromDict, and serialize writes the same "sdk" nesting that fromDict reads.
 */
#include "telemetry/rurere/core/sdk_info.h"

#include <mutex>

#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

// One mutex covers both texts, but each accessor locks on its own, so a name and version read in
// two calls may straddle a change.
struct MetaState {
  std::mutex mutex;
  std::string version = "8.26.0";
  std::string name = "rurere.cocoa";
};

MetaState& meta() {
  static platform::NoDestructor<MetaState> state;
  return state.get();
}

}  // namespace

std::string RurereMeta::versionString() {
  const std::lock_guard lock(meta().mutex);
  return meta().version;
}

void RurereMeta::setVersionString(std::string version) {
  const std::lock_guard lock(meta().mutex);
  meta().version = std::move(version);
}

std::string RurereMeta::sdkName() {
  const std::lock_guard lock(meta().mutex);
  return meta().name;
}

void RurereMeta::setSdkName(std::string name) {
  const std::lock_guard lock(meta().mutex);
  meta().name = std::move(name);
}

RurereSdkInfo::RurereSdkInfo(std::optional<std::string> name, std::optional<std::string> version)
    : name_(std::move(name).value_or(std::string())),
      version_(std::move(version).value_or(std::string())) {}

RurereSdkInfo RurereSdkInfo::initWithDict(const platform::ValueDictionary& dict) {
  return fromDict(dict, nullptr);
}

RurereSdkInfo RurereSdkInfo::initWithDict(const platform::ValueDictionary& dict,
                                          const RurereSdkInfo& defaults) {
  return fromDict(dict, &defaults);
}

// A null defaults pointer means that there are no fallbacks, which lets both public overloads
// share this code.
RurereSdkInfo RurereSdkInfo::fromDict(const platform::ValueDictionary& dict,
                                      const RurereSdkInfo* defaults) {
  const platform::Value* sdk = dict.find("sdk");
  if (sdk == nullptr || !sdk->isDictionary()) return RurereSdkInfo(std::nullopt, std::nullopt);
  const auto read = [&](std::string_view key, const std::string* fallback) {
    const platform::Value* value = sdk->find(key);
    // A value of another kind counts as missing and takes the fallback, but an empty text is a
    // text and is kept.
    if (value != nullptr && value->isString()) return *value->string();
    return fallback != nullptr ? *fallback : std::string();
  };
  return RurereSdkInfo(read("name", defaults ? &defaults->name_ : nullptr),
                       read("version", defaults ? &defaults->version_ : nullptr));
}

std::optional<std::string> RurereSdkInfo::getPackageName(std::uint64_t packageManager) {
  switch (packageManager) {
    case 0:
      return "spm:getrurere/%@";
    case 1:
      return "cocoapods:getrurere/%@";
    case 2:
      return "carthage:getrurere/%@";
    default:
      return std::nullopt;
  }
}

platform::ValueDictionary RurereSdkInfo::serialize() const {
  platform::ValueDictionary sdk;
  sdk.set("name", name_);
  sdk.set("version", version_);
  // packageManager_ keeps its initial 2, as neither the constructor nor fromDict sets it. For the
  // name "rurere.cocoa" the result is "carthage:getrurere/rurere.cocoa".
  if (auto format = getPackageName(packageManager_)) {
    // Every format in getPackageName must contain "%@": without it, find returns npos and replace
    // throws std::out_of_range.
    const auto placeholder = format->find("%@");
    format->replace(placeholder, 2, name_);
    platform::ValueDictionary packages;
    packages.set("name", *format);
    packages.set("version", version_);
    sdk.set("packages", platform::Value(std::move(packages)));
  }
  platform::ValueDictionary out;
  out.set("sdk", platform::Value(std::move(sdk)));
  return out;
}

}  // namespace rurere
