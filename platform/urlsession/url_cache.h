// An in-memory response cache and the cached-response value the session's
// delegate may change or refuse before it is stored. Thread-safe.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/urlsession/url_request.h"
#include "platform/urlsession/url_response.h"

namespace platform {

enum class URLCacheStoragePolicy { allowed = 0, allowedInMemoryOnly = 1, notAllowed = 2 };

struct CachedURLResponse {
  std::shared_ptr<const URLResponse> response;
  Bytes data;
  URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::allowed;
  std::chrono::system_clock::time_point storedAt = std::chrono::system_clock::now();
};

class URLCache final {
 public:
  explicit URLCache(std::size_t memoryCapacity = 4 * 1024 * 1024);
  static const std::shared_ptr<URLCache>& shared();

  // Only GET requests are cached, keyed by URL without fragment.
  std::optional<CachedURLResponse> cachedResponse(const URLRequest& request) const;
  void storeCachedResponse(const CachedURLResponse& response, const URLRequest& request);
  void removeCachedResponse(const URLRequest& request);
  void removeAllCachedResponses();
  std::size_t currentMemoryUsage() const;
  std::size_t memoryCapacity() const { return capacity_; }

  // Whether a response may be cached at all (status, no-store, method).
  static bool isStorable(const URLRequest& request, const HTTPURLResponse& response);
  // Whether a stored response is still fresh (max-age or Expires).
  static bool isFresh(const CachedURLResponse& cached);

 private:
  struct Entry {
    std::string key;
    CachedURLResponse response;
  };
  static std::optional<std::string> keyOf(const URLRequest& request);

  mutable std::mutex mutex_;
  std::size_t capacity_;
  std::size_t usage_ = 0;
  std::list<Entry> entries_;  // most recently stored first
};

}  // namespace platform
