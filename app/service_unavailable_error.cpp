/*
 * Builds the generic description from code(), which always holds the service's number.
 */
#include "app/service_unavailable_error.h"

#include "app/error_text.h"

namespace pexamo {

std::string ServiceUnavailableError::description() const {
  return genericErrorDescription("pexamo.ServiceUnavailableError", *code());
}

}  // namespace pexamo
