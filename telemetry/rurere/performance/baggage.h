// RurereBaggage: the SDK's entries of the outgoing "baggage" request header.
// Not synchronised: its owner changes `sampled` and `replayId` under its own
// lock; everything else is fixed at creation.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/rurere_id.h"

namespace rurere {

class RurereBaggage final {
 public:
  RurereBaggage(RurereId traceId, std::optional<std::string> publicKey,
                std::optional<std::string> releaseName, std::optional<std::string> environment,
                std::optional<std::string> transaction, std::optional<std::string> userSegment,
                std::optional<std::string> sampleRate, std::optional<std::string> sampled,
                std::optional<std::string> replayId);

  // The header text: the given entries (may be none) with the SDK's entries
  // set over them, percent-encoded, cut to the size limit and sorted.
  std::string toHTTPHeaderWithOriginalBaggage(
      const std::optional<platform::ValueDictionary>& originalBaggage) const;

  const RurereId& traceId() const { return traceId_; }
  const std::optional<std::string>& publicKey() const { return publicKey_; }
  const std::optional<std::string>& releaseName() const { return releaseName_; }
  const std::optional<std::string>& environment() const { return environment_; }
  const std::optional<std::string>& transaction() const { return transaction_; }
  // Never set by an initializer and never written.
  const std::optional<std::string>& userId() const { return userId_; }
  const std::optional<std::string>& userSegment() const { return userSegment_; }
  const std::optional<std::string>& sampleRate() const { return sampleRate_; }

  std::optional<std::string> sampled;
  std::optional<std::string> replayId;

 private:
  RurereId traceId_;
  std::optional<std::string> publicKey_;
  std::optional<std::string> releaseName_;
  std::optional<std::string> environment_;
  std::optional<std::string> transaction_;
  std::optional<std::string> userId_;
  std::optional<std::string> userSegment_;
  std::optional<std::string> sampleRate_;
};

}  // namespace rurere
