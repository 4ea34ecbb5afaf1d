// The machine's identifier that both sign-in flows send as hardware or device
// identifier: the platform UUID (the machine id hashed with the app's key, as
// 8-4-4-4-12 upper-case hexadecimal digits; the machine id itself is never
// sent). Read anew on every call; thread-safe.
#pragma once

#include <string>

namespace pexamo {

// The same text on every call on one machine; empty when unreadable.
std::string hardwareUUID();

}  // namespace pexamo
