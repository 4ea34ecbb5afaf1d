// Byte counts as short texts for people ("1,023 bytes", "4 KB", "4,096 GB").
#pragma once

#include <cstdint>
#include <string>

namespace rurere {

class RurereByteCountFormatter final {
 public:
  // Divides by 1024 while the value is at least 1024, up to GB; the number is
  // cut (never rounded up) and grouped by thousands with ",".
  static std::string bytesCountDescription(std::uint64_t bytes);
};

}  // namespace rurere
