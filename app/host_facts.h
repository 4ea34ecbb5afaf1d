// What the "App Store" flow tells the customer API about this machine and its
// user (SessionTokenFacts), read from the system layer. Reads files and the
// user database anew on each call; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/customer_api_requests.h"

namespace pexamo {

// The distribution's version (os-release VERSION_ID) as three decimal numbers
// joined by ".": "12" gives "12.0.0", "14.5" gives "14.5.0", "24.04" gives
// "24.4.0". nullopt when the text does not start with a digit.
std::optional<std::string> threePartVersion(std::string_view versionId);

// "os_version" from the text of an os-release file: its VERSION_ID padded to
// three parts; the kernel's version (three parts) when the file has no
// numeric VERSION_ID (rolling distributions).
std::string customerApiOsVersion(std::string_view osReleaseText);

// The facts of this machine: the hardware UUID (see device_identifier.h), the
// host name, the user's short name, the ICU locale identifier of the user's
// locale ("en_US") and the OS version from `osReleasePath`.
SessionTokenFacts currentSessionTokenFacts(
    const std::filesystem::path& osReleasePath = "/etc/os-release");

}  // namespace pexamo
