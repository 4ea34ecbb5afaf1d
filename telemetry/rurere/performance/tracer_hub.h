// What a tracer needs from the hub that created it: capture of the finished
// transaction, the scope's span and the values of the trace context. The hub
// implements it; the tracer holds it weakly, so a tracer never keeps a hub
// (which holds the tracer through its scope) alive. Implementations must be
// callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rurere {

class RurereEnvelopeItem;
class RurereOptions;
class RurereSpan;
class RurereTransaction;

class RurereTracerHub {
 public:
  virtual ~RurereTracerHub() = default;

  // Captures with the hub's own scope; the additional items (for example a
  // profile) travel in the same envelope.
  virtual void captureTransaction(
      const std::shared_ptr<RurereTransaction>& transaction,
      const std::vector<std::shared_ptr<const RurereEnvelopeItem>>& additionalEnvelopeItems) = 0;
  // Clears the scope's span when it is this span.
  virtual void clearScopeSpanIfCurrent(const std::shared_ptr<RurereSpan>& span) = 0;
  // The SDK's current options; nullptr before the SDK starts.
  virtual std::shared_ptr<const RurereOptions> options() const = 0;
  // The scope user's segment and the scope's replay id, when there are.
  virtual std::optional<std::string> scopeUserSegment() const = 0;
  virtual std::optional<std::string> scopeReplayId() const = 0;
};

}  // namespace rurere
