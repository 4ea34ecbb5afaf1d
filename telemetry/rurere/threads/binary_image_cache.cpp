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

std::vector<std::uint8_t> buildIDOf(const RurereCrashBinaryImage& image) {
  if (image.buildID == nullptr) return {};
  return {image.buildID, image.buildID + image.buildIDLength};
}

// Orders entries by load address, against an address too.
struct AddressOrder {
  bool operator()(const RurereBinaryImageInfo& entry, std::uint64_t address) const {
    return entry.address < address;
  }
  bool operator()(std::uint64_t address, const RurereBinaryImageInfo& entry) const {
    return address < entry.address;
  }
};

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
  RurereBinaryImageInfo info{std::move(name), image->address, image->size, buildIDOf(*image)};
  const std::lock_guard lock(mutex_);
  if (!cache_) return;
  const auto at = std::upper_bound(cache_->begin(), cache_->end(), info.address, AddressOrder{});
  cache_->insert(at, std::move(info));
}

void RurereBinaryImageCache::binaryImageRemoved(const RurereCrashBinaryImage* image) {
  if (image == nullptr) {
    RURERE_LOG_WARNING("The image is NULL. Can't remove it from the cache.");
    return;
  }
  if (image->name == nullptr) return;
  const std::vector<std::uint8_t> buildID = buildIDOf(*image);
  const std::lock_guard lock(mutex_);
  if (!cache_) return;
  // Only the image named: the entry holding the address may be another
  // image, loaded in this one's place and added before this remove came.
  const auto [first, last] =
      std::equal_range(cache_->begin(), cache_->end(), image->address, AddressOrder{});
  const auto named = std::find_if(first, last, [&](const RurereBinaryImageInfo& entry) {
    return entry.size == image->size && entry.name == image->name && entry.buildID == buildID;
  });
  if (named != last) cache_->erase(named);
}

std::int64_t RurereBinaryImageCache::indexOfImageLocked(std::uint64_t address) const {
  if (!cache_ || cache_->empty()) return -1;
  // The last image that starts at or below the address.
  const auto after = std::upper_bound(cache_->begin(), cache_->end(), address, AddressOrder{});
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
