#include "telemetry/rurere/core/random.h"

#include <stdlib.h>

#include <ctime>

namespace rurere {

RurereRandom::RurereRandom() : RurereRandom(static_cast<long>(std::time(nullptr))) {}

RurereRandom::RurereRandom(long seed) {
  // srand48's rule: the seed's low 32 bits above the constant 0x330E.
  const auto bits = static_cast<std::uint32_t>(seed);
  state_ = {0x330E, static_cast<unsigned short>(bits & 0xFFFF),
            static_cast<unsigned short>(bits >> 16)};
}

double RurereRandom::nextNumber() {
  const std::lock_guard lock(mutex_);
  return erand48(state_.data());
}

}  // namespace rurere
