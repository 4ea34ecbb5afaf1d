// Rate limits: the ingestion service's "X-Rurere-Rate-Limits" and
// "Retry-After" headers turned into expiry dates per data category, the
// question whether a category is limited now, and the removal of limited
// items from an envelope. The parsers are stateless; RurereDefaultRateLimits
// and RurereEnvelopeRateLimit may be used from any thread (the limits sit
// behind one lock, taken for a single get or set).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/urlsession/url_response.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/date_util.h"
#include "telemetry/rurere/transport/data_category.h"
#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

// Category number -> date until which it is limited, behind its own lock.
class RurereConcurrentRateLimitsDictionary final {
 public:
  void addRateLimit(RurereDataCategory category, RurereDate validUntil);
  std::optional<RurereDate> getRateLimitForCategory(RurereDataCategory category) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, RurereDate> rateLimits_;
};

// Parses "X-Rurere-Rate-Limits": quotas "seconds:categories:scope:reason:namespaces"
// separated by ",". The result maps category numbers to expiry dates.
class RurereRateLimitParser final {
 public:
  explicit RurereRateLimitParser(std::shared_ptr<const RurereCurrentDateProvider> provider);
  std::map<std::uint64_t, RurereDate> parse(std::string_view header) const;

 private:
  std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider_;
};

// HTTP dates such as "Sun, 06 Nov 1994 08:49:37 GMT", always in English and
// GMT whatever the process locale.
class RurereHttpDateParser final {
 public:
  std::optional<RurereDate> dateFromString(std::string_view text) const;
};

// Parses "Retry-After": whole seconds from now, or an HTTP date.
class RurereRetryAfterHeaderParser final {
 public:
  RurereRetryAfterHeaderParser(RurereHttpDateParser httpDateParser,
                               std::shared_ptr<const RurereCurrentDateProvider> provider);
  std::optional<RurereDate> parse(std::optional<std::string_view> header) const;

 private:
  RurereHttpDateParser httpDateParser_;
  std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider_;
};

class RurereRateLimits {
 public:
  virtual ~RurereRateLimits() = default;
  virtual bool isRateLimitActive(RurereDataCategory category) const = 0;
  virtual void update(const platform::HTTPURLResponse& response) = 0;
};

// Limits never shorten: every update keeps the later of the stored and the
// new date per category.
class RurereDefaultRateLimits final : public RurereRateLimits {
 public:
  RurereDefaultRateLimits(RurereRetryAfterHeaderParser retryAfterHeaderParser,
                          RurereRateLimitParser rateLimitParser,
                          std::shared_ptr<const RurereCurrentDateProvider> provider);
  bool isRateLimitActive(RurereDataCategory category) const override;
  void update(const platform::HTTPURLResponse& response) override;

 private:
  void extend(RurereDataCategory category, RurereDate date);

  RurereConcurrentRateLimitsDictionary rateLimits_;
  RurereRetryAfterHeaderParser retryAfterHeaderParser_;
  RurereRateLimitParser rateLimitParser_;
  std::shared_ptr<const RurereCurrentDateProvider> currentDateProvider_;
  RurereDateUtil dateUtil_;
  std::mutex updateMutex_;  // makes read-compare-write of one update atomic
};

class RurereEnvelopeRateLimitDelegate {
 public:
  virtual ~RurereEnvelopeRateLimitDelegate() = default;
  virtual void envelopeItemDropped(RurereDataCategory category) = 0;
};

// Removes limited items from envelopes and tells its (weakly held) delegate
// about each one.
class RurereEnvelopeRateLimit final {
 public:
  explicit RurereEnvelopeRateLimit(std::shared_ptr<RurereRateLimits> rateLimits);
  void setDelegate(const std::shared_ptr<RurereEnvelopeRateLimitDelegate>& delegate);
  // The same object when nothing is limited; a new envelope with the same
  // header and the remaining items otherwise (possibly none). nullptr stays.
  std::shared_ptr<RurereEnvelope> removeRateLimitedItems(
      const std::shared_ptr<RurereEnvelope>& envelope) const;

 private:
  std::shared_ptr<RurereRateLimits> rateLimits_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<RurereEnvelopeRateLimitDelegate> delegate_;
};

}  // namespace rurere
