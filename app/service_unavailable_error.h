// The failure of an operation whose collaborator is not part of this build
// (or not configured). It has no message of its own: its description is the
// platform's generic one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/error.h"

namespace pexamo {

class ServiceUnavailableError final : public platform::TypedError<ServiceUnavailableError> {
 public:
  enum class Service { customerApi = 1, accountService = 2 };

  explicit ServiceUnavailableError(Service service) : service_(service) {}
  Service service() const { return service_; }

  // "The operation couldn’t be completed. (pexamo.ServiceUnavailableError error <n>.)"
  std::string description() const override;
  std::optional<std::string> domain() const override { return "pexamo.ServiceUnavailableError"; }
  std::optional<std::int64_t> code() const override { return static_cast<std::int64_t>(service_); }

 private:
  Service service_;
};

}  // namespace pexamo
