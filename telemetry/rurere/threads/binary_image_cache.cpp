#include "telemetry/rurere/threads/binary_image_cache.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/threads/utf8_text.h"

namespace rurere {
namespace {

// The locks of the image list, taken in this order (the recorder's own locks
// come between the first and the second: start and stop call into the
// recorder, which calls back under its locks):
//   registration  start and stop, one at a time
//   receiver      which cache receives the recorder's callbacks; held while
//                 a callback uses it, so that it is not destroyed meanwhile
//   lists         every cache's list pointer
//
// A child of fork() has only the thread that forked. What these locks guard
// is whole at every instant (a pointer, stored at once), so the child renews
// each lock that the forking thread did not hold and goes on with what it
// finds; a lock held by another thread at the fork would otherwise stay held
// in the child for good. Nothing is taken before the fork: the recorder's
// callbacks wait for our locks while they hold the recorder's, so a prepare
// handler taking ours would have to run after any that takes the
// recorder's, an order that the order of registration does not promise.
struct ImageListShared {
  std::mutex registration;
  std::mutex receiver;
  RurereBinaryImageCache* cache = nullptr;
  std::mutex lists;
};
// Constant-initialised and never destroyed: no first-use guard that another
// thread could hold at a fork, and nothing torn down under threads still
// running at exit.
constinit ImageListShared imageListShared;

enum ImageListLock : unsigned {
  kImageListRegistration = 1U,
  kImageListReceiver = 2U,
  kImageListLists = 4U
};
// The locks of imageListShared the calling thread holds.
thread_local unsigned imageListLocksHeldHere = 0;

void renewImageListLocksInChild() {
  if ((imageListLocksHeldHere & kImageListRegistration) == 0U)
    ::new (&imageListShared.registration) std::mutex();
  if ((imageListLocksHeldHere & kImageListReceiver) == 0U)
    ::new (&imageListShared.receiver) std::mutex();
  if ((imageListLocksHeldHere & kImageListLists) == 0U) ::new (&imageListShared.lists) std::mutex();
}

[[maybe_unused]] const bool imageListForkHandlerSet =
    ::pthread_atfork(nullptr, nullptr, renewImageListLocksInChild) == 0;

template <ImageListLock which>
class ImageListLocked final {
 public:
  ImageListLocked() {
    mutex().lock();
    imageListLocksHeldHere |= which;
  }
  ~ImageListLocked() {
    imageListLocksHeldHere &= ~static_cast<unsigned>(which);
    mutex().unlock();
  }
  ImageListLocked(const ImageListLocked&) = delete;
  ImageListLocked& operator=(const ImageListLocked&) = delete;

 private:
  static std::mutex& mutex() {
    if constexpr (which == kImageListRegistration) return imageListShared.registration;
    if constexpr (which == kImageListReceiver) return imageListShared.receiver;
    return imageListShared.lists;
  }
};

std::vector<std::uint8_t> buildIDOf(const RurereCrashBinaryImage& image) {
  if (image.buildID == nullptr) return {};
  return {image.buildID, image.buildID + image.buildIDLength};
}

// Orders entries by load address, against an address too.
struct AddressOrder {
  using Entry = std::shared_ptr<const RurereBinaryImageInfo>;
  bool operator()(const Entry& entry, std::uint64_t address) const {
    return entry->address < address;
  }
  bool operator()(std::uint64_t address, const Entry& entry) const {
    return address < entry->address;
  }
};

// The recorder's callbacks are plain function pointers, called in a loop
// over one refresh's changes: an exception must not cross them, or every
// later change of that refresh would be lost to the list (and the replay of
// a start would stop). One that arises here (a log output that throws, no
// memory) costs the one record it arose with.
void imageAdded(const RurereCrashBinaryImage* image) noexcept {
  try {
    const ImageListLocked<kImageListReceiver> lock;
    if (imageListShared.cache != nullptr) imageListShared.cache->binaryImageAdded(image);
  } catch (...) {
  }
}

void imageRemoved(const RurereCrashBinaryImage* image) noexcept {
  try {
    const ImageListLocked<kImageListReceiver> lock;
    if (imageListShared.cache != nullptr) imageListShared.cache->binaryImageRemoved(image);
  } catch (...) {
  }
}

}  // namespace

RurereBinaryImageCache::~RurereBinaryImageCache() {
  stop();
}

void RurereBinaryImageCache::replaceEntries(const Entries* entries) {
  // One store: a child forked at any moment finds the old list or the new.
  delete entries_.exchange(entries, std::memory_order_acq_rel);
}

void RurereBinaryImageCache::start() {
  const ImageListLocked<kImageListRegistration> registration;
  // The recorder sets its two callbacks one at a time, and a refresh may
  // deliver between any two of these calls. From here until the replay
  // below, no add reaches any cache (this waits for a delivery in progress
  // to end); removes may, but they find the empty list and change nothing.
  // The replay then hands over what the recorder holds at a moment after
  // every delivery before it and before every one after it, and removes are
  // delivered from before that moment on: no image is listed twice, none
  // stays after its remove.
  binary_image_cache_set_add_callback(nullptr);
  {
    const ImageListLocked<kImageListReceiver> lock;
    imageListShared.cache = this;
  }
  {
    const ImageListLocked<kImageListLists> lock;
    replaceEntries(new Entries());
  }
  binary_image_cache_set_remove_callback(imageRemoved);
  binary_image_cache_set_add_callback(imageAdded);
}

void RurereBinaryImageCache::startDetached() {
  const ImageListLocked<kImageListRegistration> registration;
  stopRegistered();
  const ImageListLocked<kImageListLists> lock;
  replaceEntries(new Entries());
}

void RurereBinaryImageCache::stop() {
  const ImageListLocked<kImageListRegistration> registration;
  stopRegistered();
}

void RurereBinaryImageCache::stopRegistered() {
  bool registered = false;
  {
    const ImageListLocked<kImageListReceiver> lock;
    registered = imageListShared.cache == this;
    if (registered) imageListShared.cache = nullptr;
  }
  if (registered) {
    binary_image_cache_set_add_callback(nullptr);
    binary_image_cache_set_remove_callback(nullptr);
  }
  const ImageListLocked<kImageListLists> lock;
  replaceEntries(nullptr);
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
  auto info = std::make_shared<const RurereBinaryImageInfo>(
      RurereBinaryImageInfo{std::move(name), image->address, image->size, buildIDOf(*image)});
  const ImageListLocked<kImageListLists> lock;
  const Entries* const current = entries_.load(std::memory_order_acquire);
  if (current == nullptr) return;
  const auto at = std::upper_bound(current->begin(), current->end(), info->address, AddressOrder{});
  auto entries = std::make_unique<Entries>();
  entries->reserve(current->size() + 1);
  entries->insert(entries->end(), current->begin(), at);
  entries->push_back(std::move(info));
  entries->insert(entries->end(), at, current->end());
  replaceEntries(entries.release());
}

void RurereBinaryImageCache::binaryImageRemoved(const RurereCrashBinaryImage* image) {
  if (image == nullptr) {
    RURERE_LOG_WARNING("The image is NULL. Can't remove it from the cache.");
    return;
  }
  if (image->name == nullptr) return;
  const std::vector<std::uint8_t> buildID = buildIDOf(*image);
  const ImageListLocked<kImageListLists> lock;
  const Entries* const current = entries_.load(std::memory_order_acquire);
  if (current == nullptr) return;
  // Only the image named: the entry holding the address may be another
  // image, loaded in this one's place and added before this remove came.
  const auto [first, last] =
      std::equal_range(current->begin(), current->end(), image->address, AddressOrder{});
  const auto named = std::find_if(first, last, [&](const auto& entry) {
    return entry->size == image->size && entry->name == image->name && entry->buildID == buildID;
  });
  if (named == last) return;
  auto entries = std::make_unique<Entries>();
  entries->reserve(current->size() - 1);
  entries->insert(entries->end(), current->begin(), named);
  entries->insert(entries->end(), named + 1, current->end());
  replaceEntries(entries.release());
}

std::int64_t RurereBinaryImageCache::indexOfImageLocked(std::uint64_t address) const {
  const Entries* const entries = entries_.load(std::memory_order_acquire);
  if (entries == nullptr || entries->empty()) return -1;
  // The last image that starts at or below the address.
  const auto after = std::upper_bound(entries->begin(), entries->end(), address, AddressOrder{});
  if (after == entries->begin()) return -1;
  const auto& candidate = *(after - 1);
  if (address - candidate->address >= candidate->size) return -1;
  return after - 1 - entries->begin();
}

std::int64_t RurereBinaryImageCache::indexOfImage(std::uint64_t address) const {
  const ImageListLocked<kImageListLists> lock;
  return indexOfImageLocked(address);
}

std::optional<RurereBinaryImageInfo> RurereBinaryImageCache::imageByAddress(
    std::uint64_t address) const {
  std::shared_ptr<const RurereBinaryImageInfo> found;
  {
    const ImageListLocked<kImageListLists> lock;
    const auto index = indexOfImageLocked(address);
    if (index < 0) return std::nullopt;
    found = (*entries_.load(std::memory_order_acquire))[static_cast<std::size_t>(index)];
  }
  return *found;
}

std::optional<std::string> RurereBinaryImageCache::pathForInAppInclude(
    const std::string& inAppInclude) const {
  const ImageListLocked<kImageListLists> lock;
  const Entries* const entries = entries_.load(std::memory_order_acquire);
  if (entries == nullptr) return std::nullopt;
  for (const auto& image : *entries) {
    if (RurereInAppLogic::isImageNameInApp(image->name, inAppInclude)) return image->name;
  }
  return std::nullopt;
}

std::vector<RurereBinaryImageInfo> RurereBinaryImageCache::cache() const {
  std::vector<RurereBinaryImageInfo> list;
  const ImageListLocked<kImageListLists> lock;
  const Entries* const entries = entries_.load(std::memory_order_acquire);
  if (entries == nullptr) return list;
  list.reserve(entries->size());
  for (const auto& image : *entries) list.push_back(*image);
  return list;
}

bool RurereBinaryImageCache::isStarted() const {
  const ImageListLocked<kImageListLists> lock;
  return entries_.load(std::memory_order_acquire) != nullptr;
}

}  // namespace rurere
