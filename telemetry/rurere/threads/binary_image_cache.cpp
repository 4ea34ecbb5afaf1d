#include "telemetry/rurere/threads/binary_image_cache.h"

#include <algorithm>

#include "platform/runtime/no_destructor.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/threads/utf8_text.h"

namespace rurere {
namespace {

// The cache that receives the recorder's callbacks. The recorder holds plain
// function pointers, so the receiver is found here; the mutex keeps a cache
// from being destroyed while a callback uses it.
struct Receiver {
  std::mutex mutex;
  RurereBinaryImageCache* cache = nullptr;
};

Receiver& receiver() {
  static platform::NoDestructor<Receiver> instance;
  return instance.get();
}

void imageAdded(const RurereCrashBinaryImage* image) {
  auto& r = receiver();
  const std::lock_guard lock(r.mutex);
  if (r.cache != nullptr) r.cache->binaryImageAdded(image);
}

void imageRemoved(const RurereCrashBinaryImage* image) {
  auto& r = receiver();
  const std::lock_guard lock(r.mutex);
  if (r.cache != nullptr) r.cache->binaryImageRemoved(image);
}

}  // namespace

RurereBinaryImageCache::~RurereBinaryImageCache() {
  auto& r = receiver();
  bool registered = false;
  {
    const std::lock_guard lock(r.mutex);
    registered = r.cache == this;
  }
  if (registered) stop();
}

void RurereBinaryImageCache::start() {
  {
    auto& r = receiver();
    const std::lock_guard lock(r.mutex);
    r.cache = this;
  }
  {
    const std::lock_guard lock(mutex_);
    cache_.emplace();
  }
  // The recorder calls back under its own lock; no lock of ours is held here,
  // so the order is always recorder, receiver, cache.
  binary_image_cache_set_add_callback(imageAdded);
  binary_image_cache_set_remove_callback(imageRemoved);
}

void RurereBinaryImageCache::startDetached() {
  stop();
  const std::lock_guard lock(mutex_);
  cache_.emplace();
}

void RurereBinaryImageCache::stop() {
  bool registered = false;
  {
    auto& r = receiver();
    const std::lock_guard lock(r.mutex);
    registered = r.cache == this;
    if (registered) r.cache = nullptr;
  }
  if (registered) {
    binary_image_cache_set_add_callback(nullptr);
    binary_image_cache_set_remove_callback(nullptr);
  }
  const std::lock_guard lock(mutex_);
  cache_.reset();
}

void RurereBinaryImageCache::binaryImageAdded(const RurereCrashBinaryImage* image) {
  if (image == nullptr) {
    RURERE_LOG_WARNING("The image is NULL. Can't add NULL to cache.");
    return;
  }
  if (image->name == nullptr) {
    RURERE_LOG_WARNING("The image name was NULL. Can't add image to cache.");
    return;
  }
  std::string name(image->name);
  if (!is_valid_utf8(name)) {
    RURERE_LOG_WARNING(
        "Couldn't convert the cString image name to an NSString. This could be due to a "
        "different encoding than NSUTF8StringEncoding of the cString..");
    return;
  }
  RurereBinaryImageInfo info{std::move(name), image->address, image->size};
  const std::lock_guard lock(mutex_);
  if (!cache_) return;
  const auto at = std::upper_bound(
      cache_->begin(), cache_->end(), info.address,
      [](std::uint64_t address, const RurereBinaryImageInfo& e) { return address < e.address; });
  cache_->insert(at, std::move(info));
}

void RurereBinaryImageCache::binaryImageRemoved(const RurereCrashBinaryImage* image) {
  if (image == nullptr) {
    RURERE_LOG_WARNING("The image is NULL. Can't remove it from the cache.");
    return;
  }
  const std::lock_guard lock(mutex_);
  const auto index = indexOfImageLocked(image->address);
  if (index < 0) return;
  cache_->erase(cache_->begin() + index);
}

std::int64_t RurereBinaryImageCache::indexOfImageLocked(std::uint64_t address) const {
  if (!cache_ || cache_->empty()) return -1;
  // The last image that starts at or below the address.
  const auto after = std::upper_bound(
      cache_->begin(), cache_->end(), address,
      [](std::uint64_t a, const RurereBinaryImageInfo& e) { return a < e.address; });
  if (after == cache_->begin()) return -1;
  const auto candidate = after - 1;
  if (address - candidate->address >= candidate->size) return -1;
  return candidate - cache_->begin();
}

std::int64_t RurereBinaryImageCache::indexOfImage(std::uint64_t address) const {
  const std::lock_guard lock(mutex_);
  return indexOfImageLocked(address);
}

std::optional<RurereBinaryImageInfo> RurereBinaryImageCache::imageByAddress(
    std::uint64_t address) const {
  const std::lock_guard lock(mutex_);
  const auto index = indexOfImageLocked(address);
  if (index < 0) return std::nullopt;
  return (*cache_)[static_cast<std::size_t>(index)];
}

std::optional<std::string> RurereBinaryImageCache::pathForInAppInclude(
    const std::string& inAppInclude) const {
  const std::lock_guard lock(mutex_);
  if (!cache_) return std::nullopt;
  for (const auto& image : *cache_) {
    if (RurereInAppLogic::isImageNameInApp(image.name, inAppInclude)) return image.name;
  }
  return std::nullopt;
}

std::vector<RurereBinaryImageInfo> RurereBinaryImageCache::cache() const {
  const std::lock_guard lock(mutex_);
  return cache_ ? *cache_ : std::vector<RurereBinaryImageInfo>{};
}

bool RurereBinaryImageCache::isStarted() const {
  const std::lock_guard lock(mutex_);
  return cache_.has_value();
}

}  // namespace rurere
