/*
 * Turns an exception record into a dictionary: an absent field leaves no key rather than a null,
 * and the mechanism and stack trace serialize themselves and are nested.
 */
#include "telemetry/rurere/core/exception.h"

namespace rurere {

platform::ValueDictionary RurereException::serialize() const {
  platform::ValueDictionary out;
  if (value) out.set("value", *value);
  if (type) out.set("type", *type);
  if (mechanism) out.set("mechanism", platform::Value(mechanism->serialize()));
  if (module) out.set("module", *module);
  if (threadId) out.set("thread_id", *threadId);
  if (stacktrace) out.set("stacktrace", platform::Value(stacktrace->serialize()));
  return out;
}

}  // namespace rurere
