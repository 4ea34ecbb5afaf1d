/*
 * Passes the system layer's platform UUID through, caching nothing here.
 */
#include "app/device_identifier.h"

#include "platform/system/platform_uuid.h"

namespace pexamo {

std::string hardwareUUID() {
  return platform::system::platformUuid();
}

}  // namespace pexamo
