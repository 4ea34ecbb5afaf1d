// RurereIntegrationProtocol: what the SDK start-up asks of each integration.
// installWithOptions is called once, on the thread that starts the SDK; an
// integration that returns false is dropped and never uninstalled.
#pragma once

#include "telemetry/rurere/core/options.h"

namespace rurere {

class RurereIntegrationProtocol {
 public:
  virtual ~RurereIntegrationProtocol() = default;
  // True when the integration installed (its options allowed it).
  virtual bool installWithOptions(const RurereOptions& options) = 0;
  virtual void uninstall() = 0;
};

}  // namespace rurere
