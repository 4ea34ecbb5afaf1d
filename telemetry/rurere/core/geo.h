// RurereGeo: where a user is, as far as the application knows it. A plain
// value record; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereGeo final : public RurereSerializable {
 public:
  std::optional<std::string> city;
  std::optional<std::string> countryCode;
  std::optional<std::string> region;

  // "city", "country_code", "region", each when present.
  platform::ValueDictionary serialize() const override;
  bool isEqualToGeo(const RurereGeo& other) const;
  std::uint64_t hash() const;
};

}  // namespace rurere
