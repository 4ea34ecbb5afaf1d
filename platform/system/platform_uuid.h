// The machine's platform UUID: a stable identifier of this machine for this
// application, which never reveals the machine id it is made from.
//
// The systemd machine id (/etc/machine-id) is hashed with HMAC-SHA256 keyed
// with the application's key (pexamo::deployment::kHardwareUuidKey); the
// first 16 bytes of the digest are written as a UUID, 8-4-4-4-12 upper-case
// hexadecimal digits ("1F0E2D3C-..."). The bytes are the digest's as they are:
// no version or variant bits are set. Other applications (other keys) get
// unrelated values from the same machine id. Read anew on every call; thread-safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::system {

// From /etc/machine-id, else /var/lib/dbus/machine-id. Empty when neither holds
// a machine id (32 hexadecimal digits).
std::string platformUuid();

// From the machine-id file given (tests). Empty when it is missing, unreadable
// or does not hold a machine id.
std::string platformUuid(const std::filesystem::path& machineIdPath);

// The hashing step alone: the UUID text for a machine id and a key; empty when
// `machineId` (surrounding whitespace ignored) is not 32 hexadecimal digits.
std::string platformUuidFromMachineId(std::string_view machineId, std::string_view key);

}  // namespace platform::system
