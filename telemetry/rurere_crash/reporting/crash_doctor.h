// RurereCrashDoctor: reads a decoded crash report and names the likely cause
// of the crash in one sentence (stack overflow, uncaught exception, memory
// corruption, math error, call on a freed object, bad pointer, requested
// termination). Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace rurere {

// One argument of the innermost call of the crashed thread.
struct RurereCrashDoctorParam {
  std::optional<std::string> className;
  // The class of an object freed at this address.
  std::optional<std::string> previousClassName;
  std::optional<std::string> type;
  bool isInstance = false;
  std::uint64_t address = 0;
  std::optional<std::string> value;
};

// The innermost call of the crashed thread with its register arguments.
struct RurereCrashDoctorFunctionCall {
  std::optional<std::string> name;
  std::vector<RurereCrashDoctorParam> params;

  // The message-send form "-[Class selector:arg]"; nullopt for other calls.
  std::optional<std::string> descriptionForObjCCall() const;
  std::string descriptionWithParamCount(std::size_t count) const;
};

class RurereCrashDoctor final {
 public:
  // 0 other, 1 ARM, 2 32-bit x86, 3 x86-64; from the report's "cpu_arch".
  static int cpuFamily(const platform::Value& report);
  static std::optional<std::string> registerNameForFamily(int family, int paramIndex);

  // The diagnosis, or nullopt when no rule applies.
  std::optional<std::string> diagnoseCrash(const platform::Value& report) const;

  const platform::Value* crashedThreadReport(const platform::Value& report) const;
  const platform::Value* lastStackEntry(const platform::Value& report) const;
  const platform::Value* lastInAppStackEntry(const platform::Value& report) const;
  bool isStackOverflow(const platform::Value& report) const;
  bool isMemoryCorruption(const platform::Value& report) const;
  bool isMathError(const platform::Value& errorReport) const;
  bool isInvalidAddress(const platform::Value& errorReport) const;
  bool wasProgramTerminationRequested(const platform::Value& errorReport) const;
  RurereCrashDoctorFunctionCall lastFunctionCall(const platform::Value& report) const;
  std::optional<std::string> zombieCall(const RurereCrashDoctorFunctionCall& call) const;
};

}  // namespace rurere
