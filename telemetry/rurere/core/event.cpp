/*
 * Flattens an event into the dictionary that becomes its JSON. Absent optional fields leave their
 * keys out, nested records serialize themselves, and the sdk, context and extra dictionaries are
 * sanitized on the way. The constructors stamp the event from the shared date provider, and
 * serialize() fills in the timestamp if it has been cleared since. The two classifying checks look
 * only at an event's single exception.
 */
#include "telemetry/rurere/core/event.h"

#include <array>
#include <string_view>

#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/core/shared_date_provider.h"

namespace rurere {
namespace {

template <class Record>
platform::Value::Array serializeAll(const std::vector<std::shared_ptr<Record>>& records) {
  platform::Value::Array out;
  out.reserve(records.size());
  for (const auto& record : records) {
    // Null entries are skipped, so the result may be shorter than the input.
    if (record) out.emplace_back(record->serialize());
  }
  return out;
}

template <class Record>
void addList(platform::ValueDictionary& out, const char* key, const char* inner,
             const std::optional<std::vector<std::shared_ptr<Record>>>& records) {
  if (!records) return;
  auto list = serializeAll(*records);
  // Tested after serializing, so a list holding only null entries also leaves the key out.
  // Otherwise the result has the form {"threads": {"values": [...]}}.
  if (list.empty()) return;
  platform::ValueDictionary wrapper;
  wrapper.set(inner, platform::Value(std::move(list)));
  out.set(key, platform::Value(std::move(wrapper)));
}

}  // namespace

double seconds_since_1970(RurereDate date) {
  return std::chrono::duration<double>(date.time_since_epoch()).count();
}

RurereEvent::RurereEvent() : RurereEvent(RurereEventLevel::none) {}

RurereEvent::RurereEvent(RurereEventLevel level)
    : timestamp(shared_date_provider()->date()), level(level) {}

RurereEvent::RurereEvent(const platform::Error& error) : RurereEvent(RurereEventLevel::error) {
  // `this->` is needed because the parameter hides the member of the same name.
  this->error = error;
}

platform::Value::Array RurereEvent::serializeBreadcrumbs() const {
  return breadcrumbs ? serializeAll(*breadcrumbs) : platform::Value::Array();
}

platform::ValueDictionary RurereEvent::serialize() const {
  // The member is mutable so that this const method can keep the value: serializing twice gives
  // the same time. Both uses of *timestamp below rely on it being set here.
  if (!timestamp) timestamp = shared_date_provider()->date();
  platform::ValueDictionary out;
  out.set("event_id", eventId.rurereIdString());
  out.set("timestamp", seconds_since_1970(*timestamp));
  out.set("platform", "cocoa");
  if (level != RurereEventLevel::none) out.set("level", level_name(level));

  if (sdk) out.set("sdk", platform::Value(sanitize_dictionary(*sdk)));
  if (releaseName) out.set("release", *releaseName);
  if (dist) out.set("dist", *dist);
  if (environment) out.set("environment", *environment);
  if (transaction) out.set("transaction", *transaction);
  if (fingerprint) {
    platform::Value::Array list(fingerprint->begin(), fingerprint->end());
    out.set("fingerprint", platform::Value(std::move(list)));
  }
  if (user) out.set("user", platform::Value(user->serialize()));
  if (modules) out.set("modules", platform::Value(*modules));
  if (stacktrace) out.set("stacktrace", platform::Value(stacktrace->serialize()));

  auto crumbs = serializeBreadcrumbs();
  // Breadcrumbs that are already serialized follow the typed ones in a single list, which goes out
  // as a plain array without a "values" wrapper.
  if (serializedBreadcrumbs) {
    crumbs.insert(crumbs.end(), serializedBreadcrumbs->begin(), serializedBreadcrumbs->end());
  }
  if (!crumbs.empty()) out.set("breadcrumbs", platform::Value(std::move(crumbs)));

  if (context) out.set("contexts", platform::Value(sanitize_dictionary(*context)));
  if (message) out.set("message", platform::Value(message->serialize()));
  if (logger) out.set("logger", *logger);
  if (serverName) out.set("server_name", *serverName);
  if (type) {
    out.set("type", *type);
    if (*type == "transaction") {
      // Without a start time the event's own timestamp is used, so a transaction stamped 100.5
      // starts and ends at 100.5.
      out.set("start_timestamp", seconds_since_1970(startTimestamp.value_or(*timestamp)));
    }
  }
  if (request) out.set("request", platform::Value(request->serialize()));

  addList(out, "threads", "values", threads);
  addList(out, "exception", "values", exceptions);
  addList(out, "debug_meta", "images", debugMeta);

  if (extra) out.set("extra", platform::Value(sanitize_dictionary(*extra)));
  if (tags) {
    platform::ValueDictionary tagDict;
    for (const auto& [key, value] : *tags) tagDict.set(key, value);
    out.set("tags", platform::Value(std::move(tagDict)));
  }
  return out;
}

bool RurereEvent::isAppHangEvent() const {
  // The order matters: presence, count and a non-null pointer are established before the exception
  // is read.
  return exceptions && exceptions->size() == 1 && exceptions->front() &&
         exceptions->front()->type == "App Hanging";
}

bool RurereEvent::isMetricKitEvent() const {
  if (!exceptions || exceptions->size() != 1 || !exceptions->front()) return false;
  const auto& mechanism = exceptions->front()->mechanism;
  // An exception without a mechanism cannot be classified and counts as no match.
  if (!mechanism) return false;
  static constexpr std::array<std::string_view, 4> kTypes = {
      "mx_disk_write_exception", "mx_cpu_exception", "mx_hang_diagnostic", "MXCrashDiagnostic"};
  for (const auto type : kTypes) {
    // The comparison is exact and case-sensitive, so the names in the table must match the
    // mechanism types letter for letter.
    if (mechanism->type == type) return true;
  }
  return false;
}

}  // namespace rurere
