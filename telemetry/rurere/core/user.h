// RurereUser: the user events are attributed to. Every field is read and
// written whole under the user's lock, so a reader on another thread sees the
// old or the new value; copy() makes an independent user.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/geo.h"
#include "telemetry/rurere/core/serializable.h"

namespace rurere {

class RurereUser final : public RurereSerializable {
 public:
  RurereUser() = default;
  explicit RurereUser(std::optional<std::string> userId);
  // Reads "id", "email", "username", "ip_address", "segment" (texts) and
  // "data" (a dictionary); every other entry, "name" and "geo" included, and
  // known keys holding another kind, go to unknown.
  static std::shared_ptr<RurereUser> initWithDictionary(const platform::ValueDictionary& dict);

  // A new user with copies of every field (the geo record too).
  std::shared_ptr<RurereUser> copy() const;

  platform::ValueDictionary serialize() const override;
  bool isEqualToUser(const RurereUser& other) const;
  std::uint64_t hash() const;

  std::optional<std::string> userId() const;
  void setUserId(std::optional<std::string> value);
  std::optional<std::string> email() const;
  void setEmail(std::optional<std::string> value);
  std::optional<std::string> username() const;
  void setUsername(std::optional<std::string> value);
  std::optional<std::string> ipAddress() const;
  void setIpAddress(std::optional<std::string> value);
  std::optional<std::string> segment() const;
  void setSegment(std::optional<std::string> value);
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> value);
  std::shared_ptr<RurereGeo> geo() const;
  void setGeo(std::shared_ptr<RurereGeo> value);
  std::optional<platform::ValueDictionary> data() const;
  void setData(std::optional<platform::ValueDictionary> value);
  std::optional<platform::ValueDictionary> unknown() const;
  void setUnknown(std::optional<platform::ValueDictionary> value);

 private:
  struct Fields {
    std::optional<std::string> userId;
    std::optional<std::string> email;
    std::optional<std::string> username;
    std::optional<std::string> ipAddress;
    std::optional<std::string> segment;
    std::optional<std::string> name;
    std::shared_ptr<RurereGeo> geo;
    std::optional<platform::ValueDictionary> data;
    std::optional<platform::ValueDictionary> unknown;
  };
  Fields snapshot() const;

  mutable std::mutex mutex_;
  Fields fields_;
};

bool operator==(const RurereUser& a, const RurereUser& b);

}  // namespace rurere
