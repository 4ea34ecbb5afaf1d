// RurereId: the identifier of events, traces and sessions, over a 128-bit
// UUID. Its text is 32 lower-case hexadecimal digits without dashes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace rurere {

// An immutable identifier value; copies are cheap and may cross threads.
// empty() is the process-wide "no identifier" value (all zeros unless
// replaced through setEmpty); both are thread-safe.
class RurereId final {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  // A new random (version 4) identifier.
  RurereId();
  explicit RurereId(const Bytes& uuid) noexcept : uuid_(uuid) {}
  // Parses a standard UUID text (either case) or its 32 digits without dashes;
  // anything else gives the all-zero identifier. Never fails.
  static RurereId initWithUUIDString(std::string_view text);

  // 32 lower-case hexadecimal digits.
  std::string rurereIdString() const;
  std::string description() const { return rurereIdString(); }
  const Bytes& uuid() const noexcept { return uuid_; }

  static RurereId empty();
  static void setEmpty(const RurereId& id);

  friend bool operator==(const RurereId& a, const RurereId& b) noexcept {
    return a.uuid_ == b.uuid_;
  }
  std::size_t hash() const noexcept;

 private:
  Bytes uuid_{};
};

}  // namespace rurere

template <>
struct std::hash<rurere::RurereId> {
  std::size_t operator()(const rurere::RurereId& id) const noexcept { return id.hash(); }
};
