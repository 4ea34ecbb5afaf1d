// The mechanism that captured an exception (how it was caught, whether it
// was handled) with its meta information: signal, kernel exception and
// error-object details. Plain records: fill them on one thread, then share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "telemetry/rurere/core/serializable.h"

namespace rurere {

// An error object's domain and code as the event reports them.
class RurereNSError final : public RurereSerializable {
 public:
  RurereNSError(std::string domain, std::int64_t code) : domain(std::move(domain)), code(code) {}
  std::string domain;
  std::int64_t code;
  // "domain" and "code", always.
  platform::ValueDictionary serialize() const override;
};

class RurereMechanismMeta final : public RurereSerializable {
 public:
  std::optional<platform::ValueDictionary> signal;
  std::optional<platform::ValueDictionary> machException;
  std::shared_ptr<RurereNSError> error;
  // "signal" and "mach_exception" sanitized, "ns_error", each when present.
  platform::ValueDictionary serialize() const override;
};

class RurereMechanism final : public RurereSerializable {
 public:
  explicit RurereMechanism(std::string type) : type(std::move(type)) {}
  std::string type;
  std::optional<std::string> desc;
  std::optional<platform::ValueDictionary> data;
  std::optional<bool> handled;
  std::optional<std::int64_t> synthetic;
  std::optional<std::string> helpLink;
  std::shared_ptr<RurereMechanismMeta> meta;
  // "type" always; "description", "data" (sanitized), "handled" (boolean),
  // "synthetic" (the number), "help_link", "meta" when present.
  platform::ValueDictionary serialize() const override;
};

}  // namespace rurere
