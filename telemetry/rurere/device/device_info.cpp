/*
 * Answers questions about the CPU, the kernel and the hardware model with text, taken from uname,
 * the recorder's sysctl functions and the platform's hardware lookup. The two CPU queries fetch
 * numbers from the recorder and pass them to their _for counterparts, which only map numbers to
 * names and so can be exercised with chosen values. The model lookup is a chain of fallbacks from
 * product name to recorder text to the uname machine field. Failures are logged and turned into an
 * empty optional or a fallback text, and no result is kept here between calls.
 */
#include "telemetry/rurere/device/device_info.h"

#include <sys/utsname.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/hardware.h"
#include "platform/system/os_info.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere_crash/recording/tools/sysctl.h"

namespace rurere {
namespace {

// Formats must use %lld, because both numbers are widened to long long. A format with one
// placeholder simply ignores b, and text beyond 127 characters is cut off by snprintf.
std::string formatted(const char* format, std::int64_t a, std::int64_t b = 0) {
  std::array<char, 128> text{};
  std::snprintf(text.data(), text.size(), format, static_cast<long long>(a),
                static_cast<long long>(b));
  return text.data();
}

void logFailure(const char* call, int error) {
  RURERE_LOG_ERROR(std::string(call) + " failed with code: " + std::to_string(error) +
                   ", description: " + std::strerror(error));
}

// The recorder answers -1 for both numbers on architectures it does not know.
std::optional<std::int32_t> recorderNumber(const char* name, const char* call) {
  // A successful call need not reset errno, so an old value left here would make a genuine 0 look
  // like a failure.
  errno = 0;
  const std::int32_t value = rurerecrashsysctl_int32ForName(name);
  // Zero can be a real answer, so it counts as a failure only together with errno. A nonzero value
  // is kept even if errno was set on the way.
  if (errno != 0 && value == 0) {
    logFailure(call, errno);
    return std::nullopt;
  }
  if (value == -1) return std::nullopt;
  return value;
}

}  // namespace

std::string cpu_type_name_for(std::optional<std::int32_t> subtype,
                              std::optional<std::int32_t> type) {
  // Without a type the subtype cannot be named here, so its number is put in the text: subtype 5
  // gives "no CPU type for unknown subtype 5".
  if (!type) {
    return subtype ? formatted("no CPU type for unknown subtype %lld", *subtype)
                   : "no CPU type or subtype";
  }
  switch (*type) {
    case 7:
      return "x86";
    case 12:
      return "arm";
    case 0x1000007:
      return "x86_64";
    case 0x100000C:
      return "arm64";
    case 0x200000C:
      return "arm64_32";
    default:
      // The numbers are shown in decimal, so type 18 with subtype 10 gives "unknown CPU type (18)
      // and subtype (10)".
      return subtype ? formatted("unknown CPU type (%lld) and subtype (%lld)", *type, *subtype)
                     : formatted("unknown CPU type (%lld)", *type);
  }
}

std::string cpu_architecture_name_for(std::optional<std::int32_t> subtype,
                                      std::optional<std::int32_t> type) {
  // A listed subtype decides the name without a look at the type. Other subtypes fall through to
  // the family name: subtype 0 with type 0x100000C gives "arm64".
  if (subtype) {
    switch (*subtype) {
      case 1:
        return "armv8";
      case 2:
        return "arm64e";
      case 3:
        return "x86_64";
      case 6:
        return "armv6";
      case 8:
        return "x86_64h";
      case 9:
        return "armv7";
      case 11:
        return "armv7s";
      case 12:
        return "armv7k";
      default:
        break;
    }
  }
  return cpu_type_name_for(subtype, type);
}

std::string cpu_type_name(std::optional<std::int32_t> subtype) {
  return cpu_type_name_for(
      subtype,
      recorderNumber("hw.cputype", "sysctlbyname(\"hw.cputype\", &type, &typeSize, NULL, 0)"));
}

std::string cpu_architecture_name() {
  // Both numbers are queried before the mapping, so a failed type query is logged even when the
  // subtype alone settles the name.
  const auto subtype = recorderNumber(
      "hw.cpusubtype", "sysctlbyname(\"hw.cpusubtype\", &subtype, &subtypeSize, NULL, 0)");
  return cpu_architecture_name_for(
      subtype,
      recorderNumber("hw.cputype", "sysctlbyname(\"hw.cputype\", &type, &typeSize, NULL, 0)"));
}

std::string os_name() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    logFailure("uname(&names)", errno);
    return "Linux";
  }
  return names.sysname;
}

std::string os_version_string() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    logFailure("uname(&names)", errno);
    return "0.0.0";
  }
  // A release can carry a suffix after the numbers, as in "6.1.0-18-amd64", so it goes through the
  // version parser instead of being returned as it is.
  return platform::system::parseOperatingSystemVersion(names.release).toString();
}

std::string sysctl_model_string(RurereModelSelector selector) {
  const char* const selectorName =
      selector == RurereModelSelector::product ? "HW_PRODUCT" : "HW_MODEL";
  std::string text;
  if (selector == RurereModelSelector::product) {
    text = platform::system::hardwareModel().productName;
  } else {
    std::array<char, 128> buffer{};
    errno = 0;
    if (rurerecrashsysctl_stringForNameIfPresent("hw.model", buffer.data(),
                                                 static_cast<int>(buffer.size())) != 0) {
      text = buffer.data();
    }
    // One test covers both a missing entry and one that is present but blank. The product branch
    // skips this fallback and may return "", which device_model_name relies on to move on to the
    // model text.
    if (text.empty()) {
      // Machines without firmware tables (containers, many boards) name
      // only their architecture.
      struct utsname names {};
      if (::uname(&names) != 0) {
        logFailure("sysctl(mib, 2, &name, &len, NULL, 0)", errno);
        return "";
      }
      text = names.machine;
    }
  }
  if (!text.empty()) {
    RURERE_LOG_DEBUG(std::string("Model name using ") + selectorName + ": " + text);
  }
  return text;
}

std::string device_model_name() {
  std::string product = sysctl_model_string(RurereModelSelector::product);
  if (!product.empty()) {
    RURERE_LOG_DEBUG("Model name using HW_PRODUCT: " + product);
    return product;
  }
  RURERE_LOG_DEBUG("Model name from HW_PRODUCT was empty.");
  return sysctl_model_string(RurereModelSelector::model);
}

std::optional<std::string> simulator_model_identifier(
    const platform::system::EnvironmentLookup& environment) {
  return environment("SIMULATOR_MODEL_IDENTIFIER");
}

std::string os_build_number() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    logFailure("sysctl(cmd, sizeof(cmd) / sizeof(*cmd), str, &size, NULL, 0)", errno);
    return "";
  }
  return names.version;
}

}  // namespace rurere
