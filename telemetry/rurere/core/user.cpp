/*
 * Holds the user record and its geo part, and converts them to and from dictionaries. Work on a
 * whole user starts from snapshot(), which copies the fields under the lock, so serializing,
 * comparing and hashing run without holding it. Entries that initWithDictionary cannot place in a
 * field are kept in unknown, and serialize() writes them back at the top level. Equality and hash
 * cover the same fields, so a field added to one has to be added to the other.
 */
#include "telemetry/rurere/core/user.h"

#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/sanitize.h"

namespace rurere {

platform::ValueDictionary RurereGeo::serialize() const {
  platform::ValueDictionary out;
  if (city) out.set("city", *city);
  if (countryCode) out.set("country_code", *countryCode);
  if (region) out.set("region", *region);
  return out;
}

bool RurereGeo::isEqualToGeo(const RurereGeo& other) const {
  return city == other.city && countryCode == other.countryCode && region == other.region;
}

// Mixes the three fields that isEqualToGeo compares, in a fixed order, so swapping the city and
// region texts normally gives another hash.
std::uint64_t RurereGeo::hash() const {
  std::uint64_t h = 17;
  h = h * 23 + record_hash(city);
  h = h * 23 + record_hash(countryCode);
  h = h * 23 + record_hash(region);
  return h;
}

RurereUser::RurereUser(std::optional<std::string> userId) {
  fields_.userId = std::move(userId);
}

std::shared_ptr<RurereUser> RurereUser::initWithDictionary(const platform::ValueDictionary& dict) {
  auto user = std::make_shared<RurereUser>();
  Fields& f = user->fields_;  // not shared yet
  platform::ValueDictionary unknown;
  for (const auto& [key, value] : dict) {
    // Null entries are dropped entirely: they set no field and do not reach unknown either.
    if (value.isNull()) continue;
    const std::string* name = key.string();
    const std::string* text = value.string();
    // Stays null unless both key and value are texts and the key is known. With {"id": 42} the
    // number goes to unknown and userId stays empty, so the entry is not lost.
    std::optional<std::string>* target = nullptr;
    if (name != nullptr && text != nullptr) {
      if (*name == "id") target = &f.userId;
      if (*name == "email") target = &f.email;
      if (*name == "username") target = &f.username;
      if (*name == "ip_address") target = &f.ipAddress;
      if (*name == "segment") target = &f.segment;
    }
    if (target != nullptr) {
      *target = *text;
    } else if (name != nullptr && *name == "data" && value.isDictionary()) {
      f.data = *value.dictionaryValue();
    } else {
      unknown.set(key, value);
    }
  }
  // Left unset when nothing was collected, because an empty dictionary and an absent one compare
  // as different in isEqualToUser.
  if (!unknown.empty()) f.unknown = std::move(unknown);
  return user;
}

RurereUser::Fields RurereUser::snapshot() const {
  const std::lock_guard lock(mutex_);
  return fields_;
}

std::shared_ptr<RurereUser> RurereUser::copy() const {
  auto copy = std::make_shared<RurereUser>();
  copy->fields_ = snapshot();
  // Copying the fields copies only the pointer to the geo record; without this line both users
  // would share one record and a change through either would show in both.
  if (copy->fields_.geo) copy->fields_.geo = std::make_shared<RurereGeo>(*copy->fields_.geo);
  return copy;
}

platform::ValueDictionary RurereUser::serialize() const {
  const Fields f = snapshot();
  platform::ValueDictionary out;
  if (f.userId) out.set("id", *f.userId);
  if (f.email) out.set("email", *f.email);
  if (f.username) out.set("username", *f.username);
  if (f.ipAddress) out.set("ip_address", *f.ipAddress);
  if (f.segment) out.set("segment", *f.segment);
  if (f.name) out.set("name", *f.name);
  if (f.geo) out.set("geo", platform::Value(f.geo->serialize()));
  if (f.data) out.set("data", platform::Value(sanitize_dictionary(*f.data)));
  if (f.unknown) {
    // Brings back "name" and "geo" entries that came from a dictionary, since initWithDictionary
    // leaves those in unknown.
    for (const auto& [key, value] : *f.unknown) out.set(key, value);
  }
  return out;
}

bool RurereUser::isEqualToUser(const RurereUser& other) const {
  if (this == &other) return true;
  // The two locks are taken one after the other, never together, so comparing a with b while
  // another thread compares b with a cannot deadlock.
  const Fields a = snapshot();
  const Fields b = other.snapshot();
  // Compares geo records by content; comparing the pointers would make a user differ from its own
  // copy().
  const bool geoEqual = (!a.geo && !b.geo) || (a.geo && b.geo && a.geo->isEqualToGeo(*b.geo));
  return a.userId == b.userId && a.email == b.email && a.username == b.username &&
         a.ipAddress == b.ipAddress && a.segment == b.segment && a.name == b.name && geoEqual &&
         a.data == b.data && a.unknown == b.unknown;
}

bool operator==(const RurereUser& a, const RurereUser& b) {
  return a.isEqualToUser(b);
}

std::uint64_t RurereUser::hash() const {
  const Fields f = snapshot();
  std::uint64_t h = 17;
  h = h * 23 + record_hash(f.userId);
  h = h * 23 + record_hash(f.email);
  h = h * 23 + record_hash(f.username);
  h = h * 23 + record_hash(f.ipAddress);
  h = h * 23 + record_hash(f.segment);
  h = h * 23 + record_hash(f.name);
  // Hashes the record's content, not its address, to agree with the comparison in isEqualToUser.
  // An absent geo adds 0.
  h = h * 23 + (f.geo ? f.geo->hash() : 0);
  h = h * 23 + record_hash(f.data);
  h = h * 23 + record_hash(f.unknown);
  return h;
}

// Generates one getter and setter pair per field. The getter returns a copy made under the lock;
// for geo that is a copy of the pointer, so the caller shares the record with the user.
#define RURERE_USER_FIELD(Type, getter, setter, member) \
  Type RurereUser::getter() const {                     \
    const std::lock_guard lock(mutex_);                 \
    return fields_.member;                              \
  }                                                     \
  void RurereUser::setter(Type value) {                 \
    const std::lock_guard lock(mutex_);                 \
    fields_.member = std::move(value);                  \
  }

RURERE_USER_FIELD(std::optional<std::string>, userId, setUserId, userId)
RURERE_USER_FIELD(std::optional<std::string>, email, setEmail, email)
RURERE_USER_FIELD(std::optional<std::string>, username, setUsername, username)
RURERE_USER_FIELD(std::optional<std::string>, ipAddress, setIpAddress, ipAddress)
RURERE_USER_FIELD(std::optional<std::string>, segment, setSegment, segment)
RURERE_USER_FIELD(std::optional<std::string>, name, setName, name)
RURERE_USER_FIELD(std::shared_ptr<RurereGeo>, geo, setGeo, geo)
RURERE_USER_FIELD(std::optional<platform::ValueDictionary>, data, setData, data)
RURERE_USER_FIELD(std::optional<platform::ValueDictionary>, unknown, setUnknown, unknown)

#undef RURERE_USER_FIELD

}  // namespace rurere
