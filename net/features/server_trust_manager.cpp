#include "net/features/server_trust_manager.h"

#include "net/core/pn_error.h"

namespace pneumatic {

std::shared_ptr<const ServerTrustEvaluating> ServerTrustManager::serverTrustEvaluator(
    std::string_view host) const {
  if (const auto found = evaluators_.find(std::string(host)); found != evaluators_.end()) {
    return found->second;
  }
  if (allHostsMustBeEvaluated_) {
    PNError::ServerTrustFailureReason reason{};
    reason.kind = PNError::ServerTrustFailureReason::Kind::noRequiredEvaluator;
    reason.host = std::string(host);
    throw PNError::serverTrustEvaluationFailed(std::move(reason));
  }
  return nullptr;
}

}  // namespace pneumatic
