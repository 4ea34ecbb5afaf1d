// The SDK's identity: its name and version (process-wide, replaceable by
// SDKs that wrap this one) and the SDK record of events and envelope
// headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

// Thread-safe; set the values before the SDK starts.
class RurereMeta final {
 public:
  RurereMeta() = delete;
  // "8.26.0" unless replaced.
  static std::string versionString();
  static void setVersionString(std::string version);
  // "rurere.cocoa" unless replaced.
  static std::string sdkName();
  static void setSdkName(std::string name);
};

// The SDK record. Immutable; any thread.
class RurereSdkInfo final : public RurereSerializable {
 public:
  // Missing texts become empty; the package manager is 2.
  RurereSdkInfo(std::optional<std::string> name, std::optional<std::string> version);
  // From {"sdk": {"name": ..., "version": ...}}; a text missing there comes
  // from the defaults when given, else is empty.
  static RurereSdkInfo initWithDict(const platform::ValueDictionary& dict);
  static RurereSdkInfo initWithDict(const platform::ValueDictionary& dict,
                                    const RurereSdkInfo& defaults);

  // "spm:getrurere/%@", "cocoapods:getrurere/%@", "carthage:getrurere/%@"
  // for 0, 1 and 2; none otherwise.
  static std::optional<std::string> getPackageName(std::uint64_t packageManager);

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  std::uint64_t packageManager() const { return packageManager_; }

  // {"sdk": {"name", "version", and "packages": {"name", "version"} when the
  // package manager has a format}}.
  platform::ValueDictionary serialize() const override;

 private:
  static RurereSdkInfo fromDict(const platform::ValueDictionary& dict,
                                const RurereSdkInfo* defaults);

  std::string name_;
  std::string version_;
  std::uint64_t packageManager_ = 2;
};

}  // namespace rurere
