// RurereBinaryImageCache: the loaded images as a list sorted by load
// address, for mapping instruction addresses to images on ordinary threads.
//
// While started, the crash recorder's image-list callbacks keep it current
// (they arrive on whichever thread loads or unloads an image). One cache at
// a time receives them: the one started last. Any thread may call any
// member; lookups are binary searches under a short lock. A callback that
// throws on the way in (a log output that fails, no memory) costs the list
// that one record: the exception stays in the SDK's callback, and the
// recorder's later deliveries still arrive.
//
// A child of fork() can use every member, whatever the parent's other
// threads were doing at the fork: the list is never changed in place (a
// change builds a new one and puts it in place with one store), so the
// child always finds a whole list, and the locks those threads held are
// renewed in the child.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/rurere_crash/recording/tools/binary_images.h"

namespace rurere {

struct RurereBinaryImageInfo {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  // The whole build id; empty when the image has none. With the place, span
  // and path, it tells one load from another build loaded in its place.
  std::vector<std::uint8_t> buildID;
};

class RurereBinaryImageCache final {
 public:
  RurereBinaryImageCache() = default;
  // Stops the cache when it still receives the recorder's callbacks, and
  // drops the list.
  ~RurereBinaryImageCache();
  RurereBinaryImageCache(const RurereBinaryImageCache&) = delete;
  RurereBinaryImageCache& operator=(const RurereBinaryImageCache&) = delete;

  // Begins with an empty list and registers with the recorder's image list,
  // which replays the images it already knows. However the recorder's
  // refreshes fall around it, the list then holds what the recorder holds,
  // once each.
  void start();
  // Begins with an empty list that only binaryImageAdded and
  // binaryImageRemoved change: for images that come from elsewhere than this
  // process's loader (a report being symbolicated, a hybrid SDK).
  void startDetached();
  // Unregisters and drops the list.
  void stop();

  // Null records, records without a name and names that are not UTF-8 are
  // logged at warning level and not added. A remove takes out the entry of
  // the image it names (same place, span, path and build id) and none other:
  // it may arrive after the add of an image loaded in the removed one's
  // place.
  void binaryImageAdded(const RurereCrashBinaryImage* image);
  void binaryImageRemoved(const RurereCrashBinaryImage* image);

  // The image with address <= address < address + size.
  std::optional<RurereBinaryImageInfo> imageByAddress(std::uint64_t address) const;
  // Its index in the sorted list, or -1 (stopped, empty, or no image covers
  // the address).
  std::int64_t indexOfImage(std::uint64_t address) const;
  // The name of the first image, in address order, whose file name starts
  // with the prefix.
  std::optional<std::string> pathForInAppInclude(const std::string& inAppInclude) const;

  // A copy of the list; empty while stopped.
  std::vector<RurereBinaryImageInfo> cache() const;
  bool isStarted() const;

 private:
  using Entries = std::vector<std::shared_ptr<const RurereBinaryImageInfo>>;

  // Under the lists' lock.
  std::int64_t indexOfImageLocked(std::uint64_t address) const;
  void replaceEntries(const Entries* entries);
  // Under the registration lock (start and stop, one at a time).
  void stopRegistered();

  // Sorted by address; null while stopped. Read and replaced under the
  // lists' lock, never changed in place.
  std::atomic<const Entries*> entries_{nullptr};
};

}  // namespace rurere
