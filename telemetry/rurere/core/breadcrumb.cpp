/*
 * Turns breadcrumbs into dictionaries and back, and compares, hashes and prints them. Reading
 * sorts entries into typed fields or the unknown dictionary, and serialize() merges the two again.
 * The unknown dictionary is reached through its locked accessors, even from copying, comparing and
 * hashing, while the plain fields are touched without a lock. A new field has to be added to
 * copying, reading, writing, equality and hash alike.
 */
#include "telemetry/rurere/core/breadcrumb.h"

#include <cstdio>
#include <functional>

#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/core/sanitize.h"

namespace rurere {

std::uint64_t record_hash(const std::optional<std::string>& text) {
  return text ? std::hash<std::string>{}(*text) : 0;
}

std::uint64_t record_hash(const std::optional<RurereDate>& date) {
  // Hashes the raw tick count at the clock's full resolution, so dates that compare equal hash
  // alike.
  return date ? std::hash<RurereDate::rep>{}(date->time_since_epoch().count()) : 0;
}

std::uint64_t record_hash(const std::optional<platform::ValueDictionary>& dict) {
  return dict ? dict->size() : 0;
}

RurereBreadcrumb::RurereBreadcrumb() : RurereBreadcrumb(RurereEventLevel::info, "default") {}

RurereBreadcrumb::RurereBreadcrumb(RurereEventLevel level, std::optional<std::string> category)
    : level(level), category(std::move(category)), timestamp(std::chrono::system_clock::now()) {}

// Written out by hand because the mutex cannot be copied: the new breadcrumb gets a fresh one, and
// the other's unknown entries are read under the other's lock.
RurereBreadcrumb::RurereBreadcrumb(const RurereBreadcrumb& other)
    : level(other.level),
      category(other.category),
      timestamp(other.timestamp),
      type(other.type),
      message(other.message),
      data(other.data),
      unknown_(other.unknown()) {}

RurereBreadcrumb& RurereBreadcrumb::operator=(const RurereBreadcrumb& other) {
  if (this == &other) return *this;
  level = other.level;
  category = other.category;
  timestamp = other.timestamp;
  type = other.type;
  message = other.message;
  data = other.data;
  // unknown() has released the other's lock before setUnknown() takes this one. The two are never
  // held together, so two threads assigning a pair of breadcrumbs to each other cannot deadlock.
  setUnknown(other.unknown());
  return *this;
}

std::shared_ptr<RurereBreadcrumb> RurereBreadcrumb::initWithDictionary(
    const platform::ValueDictionary& dict) {
  // make_shared cannot reach the private constructor, so a temporary is made here and copied in.
  // The Empty form leaves level at none and the timestamp absent, so a dictionary without them
  // does not gain info or the current time.
  auto crumb = std::make_shared<RurereBreadcrumb>(RurereBreadcrumb(Empty{}));
  platform::ValueDictionary unknown;
  for (const auto& [key, value] : dict) {
    // Null entries are dropped altogether and do not reach unknown, so they are not written back.
    if (value.isNull()) continue;
    const std::string* name = key.string();
    const std::string* text = value.string();
    if (name != nullptr && *name == "level" && text != nullptr) {
      crumb->level = level_from_name(*text);
    } else if (name != nullptr && *name == "timestamp" && text != nullptr) {
      crumb->timestamp = date_from_iso8601_string(*text);
    } else if (name != nullptr && *name == "category" && text != nullptr) {
      crumb->category = *text;
    } else if (name != nullptr && *name == "type" && text != nullptr) {
      crumb->type = *text;
    } else if (name != nullptr && *name == "message" && text != nullptr) {
      crumb->message = *text;
    } else if (name != nullptr && *name == "data" && value.isDictionary()) {
      crumb->data = *value.dictionaryValue();
    } else {
      unknown.set(key, value);
    }
  }
  // unknown stays nullopt when nothing was left over; an empty dictionary would make the
  // breadcrumb unequal to one that has none.
  if (!unknown.empty()) crumb->setUnknown(std::move(unknown));
  return crumb;
}

std::optional<platform::ValueDictionary> RurereBreadcrumb::unknown() const {
  const std::lock_guard lock(unknownMutex_);
  return unknown_;
}

void RurereBreadcrumb::setUnknown(std::optional<platform::ValueDictionary> unknown) {
  const std::lock_guard lock(unknownMutex_);
  unknown_ = std::move(unknown);
}

platform::ValueDictionary RurereBreadcrumb::serialize() const {
  platform::ValueDictionary out;
  out.set("level", level_name(level));
  if (timestamp) out.set("timestamp", iso8601_string_from_date(*timestamp));
  if (category) out.set("category", *category);
  if (type) out.set("type", *type);
  if (message) out.set("message", *message);
  if (data) out.set("data", platform::Value(sanitize_dictionary(*data)));
  // Written last, so a kept entry wins over a field of the same key: a numeric "level" read
  // earlier leaves the level at none, yet comes back here as the number.
  if (const auto extra = unknown()) {
    for (const auto& [key, value] : *extra) out.set(key, value);
  }
  return out;
}

bool RurereBreadcrumb::isEqualToBreadcrumb(const RurereBreadcrumb& other) const {
  if (this == &other) return true;
  return level == other.level && category == other.category && timestamp == other.timestamp &&
         type == other.type && message == other.message && data == other.data &&
         unknown() == other.unknown();
}

bool operator==(const RurereBreadcrumb& a, const RurereBreadcrumb& b) {
  return a.isEqualToBreadcrumb(b);
}

std::uint64_t RurereBreadcrumb::hash() const {
  // Order matters in this mix, and overflow simply wraps. With level value L the first step gives
  // 17 * 23 + L = 391 + L. It covers the same fields as isEqualToBreadcrumb, so equal breadcrumbs
  // hash alike; changing a field changes the basis of the hash.
  std::uint64_t h = 17;
  h = h * 23 + static_cast<std::uint64_t>(level);
  h = h * 23 + record_hash(category);
  h = h * 23 + record_hash(timestamp);
  h = h * 23 + record_hash(type);
  h = h * 23 + record_hash(message);
  h = h * 23 + record_hash(data);
  h = h * 23 + record_hash(unknown());
  return h;
}

std::string RurereBreadcrumb::description() const {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<RurereBreadcrumb: " + std::string(address) + ", " +
         platform::Value(serialize()).description() + ">";
}

}  // namespace rurere
