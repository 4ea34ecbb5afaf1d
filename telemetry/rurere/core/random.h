// The SDK's source of sampling draws, behind a replaceable object.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace rurere {

class RurereRandomProtocol {
 public:
  virtual ~RurereRandomProtocol() = default;
  // A double in [0, 1).
  virtual double nextNumber() = 0;
};

// The 48-bit linear-congruential generator of drand48, seeded as srand48
// seeds it (with the current time in seconds unless a seed is given). Each
// object keeps its own state under a lock, so draws from several threads
// neither race nor disturb other users of the C library's generator.
class RurereRandom final : public RurereRandomProtocol {
 public:
  RurereRandom();
  explicit RurereRandom(long seed);
  double nextNumber() override;

 private:
  std::mutex mutex_;
  std::array<unsigned short, 3> state_{};
};

}  // namespace rurere
