#include "net/features/server_trust_manager.h"

#include "net/core/pn_error.h"

namespace pneumatic {
namespace {

// Host names compare case-insensitively, and a fully qualified name with its
// trailing dot names the same host; subdomains never match their parent.
std::string normalizedHost(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string result(host);
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace

std::shared_ptr<const ServerTrustEvaluating> ServerTrustManager::serverTrustEvaluator(
    std::string_view host) const {
  if (const auto found = evaluators_.find(std::string(host)); found != evaluators_.end()) {
    return found->second;
  }
  const std::string wanted = normalizedHost(host);
  for (const auto& [key, evaluator] : evaluators_) {
    if (normalizedHost(key) == wanted) return evaluator;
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
