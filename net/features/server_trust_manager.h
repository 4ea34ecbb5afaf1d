// Server-trust evaluation as the session delegate asks for it: a manager
// names the evaluator for a host, and the evaluator accepts a server's trust
// or throws (normally PNError, serverTrustEvaluationFailed).
//
// Managers and evaluators are immutable once made and may be shared by
// several sessions and threads. The ready-made evaluators live beside this
// header; any type implementing ServerTrustEvaluating works.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/urlsession/security.h"

namespace pneumatic {

class ServerTrustEvaluating {
 public:
  virtual ~ServerTrustEvaluating() = default;
  // Returns when the trust is accepted; throws when it is not.
  virtual void evaluate(const platform::SecTrustRef& trust, std::string_view host) const = 0;
};

class ServerTrustManager {
 public:
  ServerTrustManager(bool allHostsMustBeEvaluated,
                     std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>> evaluators)
      : allHostsMustBeEvaluated_(allHostsMustBeEvaluated), evaluators_(std::move(evaluators)) {}
  virtual ~ServerTrustManager() = default;

  bool allHostsMustBeEvaluated() const { return allHostsMustBeEvaluated_; }
  const std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>>& evaluators() const {
    return evaluators_;
  }

  // The evaluator registered for this host (compared without regard to case,
  // and with one trailing dot dropped on both sides; subdomains never match),
  // else none; throws PNError (serverTrustEvaluationFailed, noRequiredEvaluator)
  // when there is none and every host must be evaluated.
  virtual std::shared_ptr<const ServerTrustEvaluating> serverTrustEvaluator(
      std::string_view host) const;

 private:
  const bool allHostsMustBeEvaluated_;
  const std::map<std::string, std::shared_ptr<const ServerTrustEvaluating>> evaluators_;
};

}  // namespace pneumatic
