/*
 * Builds version 4 identifiers from two 64-bit random draws, leaves reading and writing their text
 * to the platform's helpers, and hashes the 16 bytes as two halves.
 */
#include "net/core/uuid.h"

#include <cstring>
#include <random>

#include "platform/system/uuid_text.h"

namespace pneumatic {

namespace {

std::uint64_t nextRandom() {
  // One generator per thread, seeded from the system's entropy source: request
  // identifiers need to be unique, not secret.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator();
}

}  // namespace

UUID UUID::random() {
  UUID id;
  const std::uint64_t high = nextRandom();
  const std::uint64_t low = nextRandom();
  std::memcpy(id.bytes.data(), &high, 8);
  std::memcpy(id.bytes.data() + 8, &low, 8);
  // The high four bits become 4 and the low four stay random: 0xAB turns into 0x4B.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so 0xFF turns into 0xBF and the byte lies in 0x80..0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  const auto bytes = platform::system::parseUuidText(text);
  if (!bytes) return std::nullopt;
  return UUID{*bytes};
}

std::string UUID::uuidString() const {
  return platform::system::uuidText(bytes);
}

}  // namespace pneumatic

std::size_t std::hash<pneumatic::UUID>::operator()(const pneumatic::UUID& id) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps identifiers with two equal halves from all hashing to 0, as a
  // plain XOR would make them.
  return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
}
