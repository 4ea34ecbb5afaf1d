/*
 * Turns the mechanism record and its nested parts into dictionaries. The mechanism calls its meta
 * object, which in turn calls the error object, so one call at the top yields the whole tree.
 */
#include "telemetry/rurere/core/mechanism.h"

#include "telemetry/rurere/core/sanitize.h"

namespace rurere {

platform::ValueDictionary RurereNSError::serialize() const {
  platform::ValueDictionary out;
  out.set("domain", domain);
  out.set("code", code);
  return out;
}

platform::ValueDictionary RurereMechanismMeta::serialize() const {
  platform::ValueDictionary out;
  // Sanitizing works on the way out; the stored dictionary stays as it was.
  if (signal) out.set("signal", platform::Value(sanitize_dictionary(*signal)));
  if (machException) {
    out.set("mach_exception", platform::Value(sanitize_dictionary(*machException)));
  }
  if (error) out.set("ns_error", platform::Value(error->serialize()));
  return out;
}

platform::ValueDictionary RurereMechanism::serialize() const {
  platform::ValueDictionary out;
  out.set("type", type);
  if (desc) out.set("description", *desc);
  if (data) out.set("data", platform::Value(sanitize_dictionary(*data)));
  // Tests presence, not truth: an explicit false is written too.
  if (handled) out.set("handled", *handled);
  if (synthetic) out.set("synthetic", *synthetic);
  if (helpLink) out.set("help_link", *helpLink);
  // A meta object with nothing set still yields an empty dictionary here.
  if (meta) out.set("meta", platform::Value(meta->serialize()));
  return out;
}

}  // namespace rurere
