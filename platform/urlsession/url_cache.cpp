/*
 * Keeps responses to GET requests in memory, keyed by URL text, with the most recently stored at
 * the front. Storing and looking up do not apply HTTP's caching rules; isStorable() and isFresh()
 * answer those separately, so a caller has to consult them. One mutex guards the list and the byte
 * count, which must change together for eviction to work.
 */
#include "platform/urlsession/url_cache.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>

#include "platform/runtime/no_destructor.h"

namespace platform {
namespace {

std::optional<long long> maxAge(const std::string& cacheControl) {
  const std::string lower = lowercased(cacheControl);
  const auto pos = lower.find("max-age=");
  if (pos == std::string::npos) return std::nullopt;
  long long seconds = 0;
  // Skips the 8 characters of "max-age=", so "public, max-age=60" yields 60.
  const char* begin = lower.data() + pos + 8;
  const auto [end, ec] = std::from_chars(begin, lower.data() + lower.size(), seconds);
  // Missing digits and a number too large for long long both give none, which sends isFresh() on
  // to Expires.
  if (ec != std::errc() || end == begin) return std::nullopt;
  return seconds;
}

}  // namespace

URLCache::URLCache(std::size_t memoryCapacity) : capacity_(memoryCapacity) {}

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
const std::shared_ptr<URLCache>& URLCache::shared() {
  static const platform::NoDestructor<std::shared_ptr<URLCache>> cache(
      std::make_shared<URLCache>());
  return cache.get();
}

// No key means the request cannot be cached, and lookup, store and removal then do nothing.
// Dropping the fragment lets "/a#x" and "/a#y" share an entry.
std::optional<std::string> URLCache::keyOf(const URLRequest& request) {
  if (!request.url || request.httpMethod != "GET") return std::nullopt;
  return request.url->withoutFragment().absoluteString();
}

std::optional<CachedURLResponse> URLCache::cachedResponse(const URLRequest& request) const {
  const auto key = keyOf(request);
  if (!key) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    // Returns a copy made under the lock. A hit does not move the entry, so eviction follows
    // storage order, not use.
    if (e.key == *key) return e.response;
  }
  return std::nullopt;
}

void URLCache::storeCachedResponse(const CachedURLResponse& response, const URLRequest& request) {
  const auto key = keyOf(request);
  if (!key || response.storagePolicy == URLCacheStoragePolicy::notAllowed) return;
  // With a capacity of 1,000,000 bytes the largest body accepted is 50,001.
  if (response.data.size() > capacity_ / 20 + 1) return;  // one entry may not crowd out the rest
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key == *key) {
      // Subtracting the old body before erasing keeps usage_ exact, and replacing keeps each key
      // unique.
      usage_ -= it->response.data.size();
      entries_.erase(it);
      break;
    }
  }
  entries_.push_front({*key, response});
  usage_ += response.data.size();
  // Evicts the oldest stored first: at capacity 100, usage 103 and a last entry of 4 bytes, one
  // removal brings it to 99 and stops.
  while (usage_ > capacity_ && !entries_.empty()) {
    usage_ -= entries_.back().response.data.size();
    entries_.pop_back();
  }
}

void URLCache::removeCachedResponse(const URLRequest& request) {
  const auto key = keyOf(request);
  if (!key) return;
  std::lock_guard lock(mutex_);
  entries_.remove_if([&](const Entry& e) {
    if (e.key != *key) return false;
    usage_ -= e.response.data.size();
    return true;
  });
}

void URLCache::removeAllCachedResponses() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  usage_ = 0;
}

std::size_t URLCache::currentMemoryUsage() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

// A response with no freshness information can still pass; isFresh() later reports it stale.
bool URLCache::isStorable(const URLRequest& request, const HTTPURLResponse& response) {
  if (request.httpMethod != "GET") return false;
  if (response.statusCode() != 200 && response.statusCode() != 203 && response.statusCode() != 301)
    return false;
  const std::string cc = lowercased(response.value("Cache-Control").value_or(""));
  if (cc.find("no-store") != std::string::npos) return false;
  const std::string rcc = lowercased(request.value("Cache-Control").value_or(""));
  if (rcc.find("no-store") != std::string::npos) return false;
  // Responses to requests with credentials are private to them.
  if (request.allHTTPHeaderFields.contains("Authorization") &&
      cc.find("public") == std::string::npos)
    return false;
  return true;
}

bool URLCache::isFresh(const CachedURLResponse& cached) {
  // The cast gives null for a missing or non-HTTP response, which then counts as stale.
  const auto* http = dynamic_cast<const HTTPURLResponse*>(cached.response.get());
  if (!http) return false;
  const std::string cc = http->value("Cache-Control").value_or("");
  if (lowercased(cc).find("no-cache") != std::string::npos) return false;
  const auto now = std::chrono::system_clock::now();
  // A readable max-age decides alone, and Expires is ignored. With max-age=60, an entry stored at
  // 12:00:00 is stale from 12:01:00 on.
  if (const auto age = maxAge(cc)) return now < cached.storedAt + std::chrono::seconds(*age);
  if (const auto expires = http->value("Expires")) {
    const time_t t = curl_getdate(expires->c_str(), nullptr);
    // curl_getdate() returns -1 for a date it cannot read, which counts as expired.
    return t != -1 && now < std::chrono::system_clock::from_time_t(t);
  }
  return false;
}

}  // namespace platform
