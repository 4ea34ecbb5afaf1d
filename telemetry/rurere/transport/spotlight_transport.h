// RurereSpotlightTransport: mirrors the events and transactions of every
// envelope, straight from memory, to a local debugging endpoint
// (RurereOptions::spotlightUrl). Other items are left out; an envelope without
// events or transactions still goes out, as its header alone. No
// authentication header, no rate limits, no retry and no storing: every
// problem is a log line and the envelope is simply not mirrored.
//
// sendEnvelope() may be called from any thread; the request runs on the
// shared request manager's queue. flush() answers success at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/urlsession/url.h"
#include "telemetry/rurere/transport/http_transport.h"

namespace rurere {

class RurereDispatchQueueWrapper;
class RurereNSURLRequestBuilder;
class RurereOptions;
class RurereRequestManager;

class RurereSpotlightTransport final : public RurereTransport {
 public:
  RurereSpotlightTransport(std::shared_ptr<const RurereOptions> options,
                           std::shared_ptr<RurereRequestManager> requestManager,
                           std::shared_ptr<RurereNSURLRequestBuilder> requestBuilder,
                           std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper);

  void sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) override;
  RurereFlushResult flush(double timeout) override;
  void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) override;

  const std::optional<platform::URL>& apiURL() const { return apiURL_; }

 private:
  std::shared_ptr<RurereRequestManager> requestManager_;
  std::shared_ptr<RurereNSURLRequestBuilder> requestBuilder_;
  std::shared_ptr<const RurereOptions> options_;
  std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueue_;
  std::optional<platform::URL> apiURL_;
};

}  // namespace rurere
