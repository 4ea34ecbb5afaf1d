/*
 * Turns response headers into dates until which data categories are blocked, and filters envelopes
 * by them. For each response, update() prefers the per-category quota header; without it, a 429
 * status blocks all categories for the Retry-After time or for 60 seconds. Both routes end in
 * extend(), which merges a date into the shared dictionary. isRateLimitActive() compares the
 * stored dates with the current time, so limits lapse by themselves and entries are not erased.
 * The envelope filter asks that question for each item.
 */
#include "telemetry/rurere/transport/rate_limits.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "telemetry/rurere/core/internal_util.h"

namespace rurere {
namespace {

RurereDate plusSeconds(RurereDate date, double seconds) {
  return date +
         std::chrono::duration_cast<RurereDate::duration>(std::chrono::duration<double>(seconds));
}

// A plain decimal number, whole text, no grouping; none otherwise.
std::optional<double> plainNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars ignores the locale and takes no leading plus. In the fixed format it takes no
  // exponent either, so "1e3" stops at the e and fails the whole-text test. "inf" does parse,
  // which is why the finite check is needed.
  double value = 0;
  const auto result =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

void RurereConcurrentRateLimitsDictionary::addRateLimit(RurereDataCategory category,
                                                        RurereDate validUntil) {
  const std::lock_guard lock(mutex_);
  // Overwrites an earlier date, even a later one; keeping the maximum is the work of extend().
  rateLimits_[static_cast<std::uint64_t>(category)] = validUntil;
}

std::optional<RurereDate> RurereConcurrentRateLimitsDictionary::getRateLimitForCategory(
    RurereDataCategory category) const {
  const std::lock_guard lock(mutex_);
  const auto it = rateLimits_.find(static_cast<std::uint64_t>(category));
  if (it == rateLimits_.end()) return std::nullopt;
  return it->second;
}

RurereRateLimitParser::RurereRateLimitParser(
    std::shared_ptr<const RurereCurrentDateProvider> provider)
    : currentDateProvider_(std::move(provider)) {}

std::map<std::uint64_t, RurereDate> RurereRateLimitParser::parse(std::string_view header) const {
  std::map<std::uint64_t, RurereDate> result;
  if (header.empty()) return result;
  std::string text;
  // Dropping white space everywhere lets a header with blanks after its commas and colons parse
  // like the compact form.
  for (const char c : header) {
    if (!std::isspace(static_cast<unsigned char>(c))) text += c;
  }
  // Read once, so that all quotas of one header count from the same moment.
  const auto now = currentDateProvider_->date();
  for (const auto quota : detail::split(text, ',')) {
    // The access to fields[0] relies on split() giving at least one field, also for an empty
    // quota.
    const auto fields = detail::split(quota, ':');
    const auto seconds = plainNumber(fields[0]);
    // The 32-bit value of the duration decides; durations beyond it count as
    // invalid rather than wrapping around.
    if (!seconds || *seconds < 1 || *seconds >= 2147483648.0) continue;
    std::vector<RurereDataCategory> categories;
    // A quota without a category field limits all categories, as an empty
    // category list does.
    for (const auto name : detail::split(fields.size() > 1 ? fields[1] : std::string_view(), ';')) {
      const auto category = data_category_for_name(name);
      // Names that map to these two are skipped. A quota that lists only such names adds nothing;
      // it does not widen to all categories.
      if (category == RurereDataCategory::userFeedback || category == RurereDataCategory::unknown) {
        continue;
      }
      categories.push_back(category);
    }
    // Fractions are cut off: 1.9 limits for one second, while 0.5 was already refused above.
    const auto validUntil = plusSeconds(now, std::trunc(*seconds));
    for (const auto category : categories) {
      // For this category a filled fifth field narrows the quota: it counts only if "custom" is
      // among the names split at ";". A missing or empty field leaves the limit in force.
      if (category == RurereDataCategory::metricBucket && fields.size() >= 5 &&
          !fields[4].empty()) {
        bool custom = false;
        for (const auto space : detail::split(fields[4], ';')) custom = custom || space == "custom";
        if (!custom) continue;
      }
      const auto key = static_cast<std::uint64_t>(category);
      // When one header limits a category twice, say for 60 and for 30 seconds, the later date
      // stays whatever the order.
      const auto existing = result.find(key);
      result[key] = *RurereDateUtil::getMaximumDate(
          existing == result.end() ? std::nullopt : std::optional(existing->second), validUntil);
    }
  }
  return result;
}

std::optional<RurereDate> RurereHttpDateParser::dateFromString(std::string_view text) const {
  // "EEE, dd MMM yyyy HH:mm:ss zzz" with the zone GMT (or UTC).
  static constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The offsets below are fixed, so the length test has to come first: day at 5, month at 8, year
  // at 12, time at 17, zone at 26.
  if (text.size() != 29) return std::nullopt;
  const auto day = text.substr(0, 3);
  bool dayKnown = false;
  for (const auto d : kDays) dayKnown = dayKnown || d == day;
  if (!dayKnown || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  const auto zone = text.substr(26);
  if (zone != "GMT" && zone != "UTC") return std::nullopt;
  // Accepts digits only, so a sign or a blank inside a field makes the whole date invalid.
  const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto dayOfMonth = number(5, 2);
  const auto year = number(12, 4);
  const auto hour = number(17, 2);
  const auto minute = number(20, 2);
  const auto second = number(23, 2);
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == text.substr(8, 3)) month = static_cast<int>(i) + 1;
  }
  if (!dayOfMonth || !year || !hour || !minute || !second || month == 0) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(*year),
                           std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(*dayOfMonth))};
  // ok() refuses days such as 31 Feb. Second 60 is let through, as leap seconds use it, and rolls
  // over: 23:59:60 becomes midnight of the next day.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const seconds since =
      sys_days(ymd).time_since_epoch() + hours(*hour) + minutes(*minute) + seconds(*second);
  // The clock counts nanoseconds (years 1677 to 2262): a date beyond it is no date.
  constexpr seconds kLimit = duration_cast<seconds>(RurereDate::duration::max()) - seconds(1);
  if (since > kLimit || since < -kLimit) return std::nullopt;
  return RurereDate(duration_cast<RurereDate::duration>(since));
}

RurereRetryAfterHeaderParser::RurereRetryAfterHeaderParser(
    RurereHttpDateParser httpDateParser, std::shared_ptr<const RurereCurrentDateProvider> provider)
    : httpDateParser_(httpDateParser), currentDateProvider_(std::move(provider)) {}

std::optional<RurereDate> RurereRetryAfterHeaderParser::parse(
    std::optional<std::string_view> header) const {
  if (!header || header->empty()) return std::nullopt;
  // The leading integer (after white space and a sign), 0 when none.
  auto text = *header;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  // from_chars accepts a minus sign but not a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t seconds = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Digits were read in this case, so front() is valid; the sign chooses the end of the range to
  // use.
  if (result.ec == std::errc::result_out_of_range) {
    seconds = text.front() == '-' ? -100LL * 365 * 86400 : 100LL * 365 * 86400;
  } else if (result.ec != std::errc()) {
    seconds = 0;
  }
  if (seconds != 0) {
    // Clamped to a century so that the date stays representable.
    seconds = std::clamp<std::int64_t>(seconds, -100LL * 365 * 86400, 100LL * 365 * 86400);
    return currentDateProvider_->date() + std::chrono::seconds(seconds);
  }
  // Reached for text without a leading number and for "0". A date starts with a letter and is
  // parsed here; "0" fails the length check and yields none, which update() replaces by its 60
  // second default.
  return httpDateParser_.dateFromString(*header);
}

RurereDefaultRateLimits::RurereDefaultRateLimits(
    RurereRetryAfterHeaderParser retryAfterHeaderParser, RurereRateLimitParser rateLimitParser,
    std::shared_ptr<const RurereCurrentDateProvider> provider)
    : retryAfterHeaderParser_(std::move(retryAfterHeaderParser)),
      rateLimitParser_(std::move(rateLimitParser)),
      currentDateProvider_(provider),
      dateUtil_(provider) {}

bool RurereDefaultRateLimits::isRateLimitActive(RurereDataCategory category) const {
  // The entry for all categories blocks each single one, whatever that category's own entry says.
  return dateUtil_.isInFuture(rateLimits_.getRateLimitForCategory(category)) ||
         dateUtil_.isInFuture(rateLimits_.getRateLimitForCategory(RurereDataCategory::all));
}

// Holds updateMutex_ across the read and the write, because the dictionary locks itself only per
// call. Without it, two responses handled at once could let the shorter limit win. The merged date
// can be dereferenced because the new date is always there to choose from.
void RurereDefaultRateLimits::extend(RurereDataCategory category, RurereDate date) {
  const std::lock_guard lock(updateMutex_);
  const auto later =
      RurereDateUtil::getMaximumDate(rateLimits_.getRateLimitForCategory(category), date);
  rateLimits_.addRateLimit(category, *later);
}

void RurereDefaultRateLimits::update(const platform::HTTPURLResponse& response) {
  // This header is honoured for any status code, and its presence ends the update even if it held
  // no usable quota.
  if (const auto header = response.value("X-Rurere-Rate-Limits")) {
    for (const auto& [number, date] : rateLimitParser_.parse(*header)) {
      extend(data_category_for_number(number), date);
    }
    return;
  }
  if (response.statusCode() != 429) return;
  const auto retryAfter = response.value("Retry-After");
  auto date = retryAfterHeaderParser_.parse(
      retryAfter ? std::optional<std::string_view>(*retryAfter) : std::nullopt);
  if (!date) date = currentDateProvider_->date() + std::chrono::seconds(60);
  extend(RurereDataCategory::all, *date);
}

RurereEnvelopeRateLimit::RurereEnvelopeRateLimit(std::shared_ptr<RurereRateLimits> rateLimits)
    : rateLimits_(std::move(rateLimits)) {}

void RurereEnvelopeRateLimit::setDelegate(
    const std::shared_ptr<RurereEnvelopeRateLimitDelegate>& delegate) {
  const std::lock_guard lock(delegateMutex_);
  delegate_ = delegate;
}

std::shared_ptr<RurereEnvelope> RurereEnvelopeRateLimit::removeRateLimitedItems(
    const std::shared_ptr<RurereEnvelope>& envelope) const {
  if (!envelope) return nullptr;
  std::shared_ptr<RurereEnvelopeRateLimitDelegate> delegate;
  {
    // The strong pointer keeps the delegate alive during the loop. Releasing the lock before the
    // loop lets a callback call setDelegate() without deadlock.
    const std::lock_guard lock(delegateMutex_);
    delegate = delegate_.lock();
  }
  RurereEnvelope::Items kept;
  bool dropped = false;
  for (const auto& item : envelope->items()) {
    const auto category = data_category_for_item_type(item->header()->type());
    if (rateLimits_->isRateLimitActive(category)) {
      dropped = true;
      if (delegate) delegate->envelopeItemDropped(category);
    } else {
      kept.push_back(item);
    }
  }
  if (!dropped) return envelope;
  return std::make_shared<RurereEnvelope>(envelope->header(), std::move(kept));
}

}  // namespace rurere
