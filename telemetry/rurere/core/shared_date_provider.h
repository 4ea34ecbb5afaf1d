// The date provider the event model reads "now" from. The dependency
// container installs its provider here so that events and the container
// agree; until then a RurereCurrentDateProvider is used. Thread-safe.
#pragma once

#include <memory>

#include "telemetry/rurere/core/current_date_provider.h"

namespace rurere {

std::shared_ptr<const RurereCurrentDateProvider> shared_date_provider();
// nullptr goes back to the system clock.
void set_shared_date_provider(std::shared_ptr<const RurereCurrentDateProvider> provider);

}  // namespace rurere
