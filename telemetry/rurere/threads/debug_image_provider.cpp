/*
 * Turns the binary images known to a provider into debug metadata records, and narrows that list
 * to the images that given frames or threads refer to. The narrowing works on text: image
 * addresses are gathered from the frames as strings, then the full list is built and filtered
 * against that set. The provider's order is kept throughout.
 */
#include "telemetry/rurere/threads/debug_image_provider.h"

#include <array>

#include "telemetry/rurere/threads/stack_entry_mapper.h"
#include "telemetry/rurere/threads/utf8_text.h"
#include "telemetry/rurere_crash/recording/tools/binary_images.h"
#include "telemetry/rurere_crash/recording/tools/identifiers.h"

namespace rurere {

RurereDebugImageProvider::RurereDebugImageProvider()
    : binaryImageProvider_(std::make_shared<RurereCrashDefaultBinaryImageProvider>()) {}

RurereDebugImageProvider::RurereDebugImageProvider(
    std::shared_ptr<RurereCrashBinaryImageProvider> provider)
    : binaryImageProvider_(std::move(provider)) {}

std::optional<std::string> RurereDebugImageProvider::convertUUID(const std::uint8_t* uuid) {
  if (uuid == nullptr) return std::nullopt;
  // Thirty-two hex digits, four hyphens and the closing zero take 37 bytes; the returned string
  // ends at that zero.
  std::array<char, 37> text{};
  uuid_bytes_to_text(uuid, text.data());
  return std::string(text.data());
}

std::shared_ptr<RurereDebugMeta> RurereDebugImageProvider::fillDebugMetaFrom(
    const RurereCrashBinaryImage& image) {
  auto meta = std::make_shared<RurereDebugMeta>();
  if (auto id = convertUUID(image.uuid)) meta->debugID = std::move(*id);
  meta->type = "elf";
  // A zero vmAddress leaves the field unset, whereas the load address below is written even when
  // it is zero.
  if (image.vmAddress != 0) meta->imageVmAddress = format_hex_address(image.vmAddress);
  meta->imageAddress = format_hex_address(image.address);
  meta->imageSize = image.size;
  if (image.name != nullptr) meta->codeFile = to_valid_utf8(image.name);
  return meta;
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereDebugImageProvider::getDebugImagesCrashed(
    bool isCrash) const {
  std::vector<std::shared_ptr<RurereDebugMeta>> images;
  if (!binaryImageProvider_) return images;
  // The records' names and build ids are read below: they stay until the
  // section ends.
  const BinaryImageCacheReadScope section;
  const std::uint32_t count = binaryImageProvider_->getImageCount();
  images.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    images.push_back(fillDebugMetaFrom(binaryImageProvider_->getBinaryImage(i, isCrash)));
  }
  return images;
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereDebugImageProvider::getDebugImages() const {
  return getDebugImagesCrashed(true);
}

void RurereDebugImageProvider::extractDebugImageAddressFromFrames(
    const std::vector<std::shared_ptr<RurereFrame>>& frames, std::set<std::string>& addresses) {
  for (const auto& frame : frames) {
    // Frames that share an image add its address once, as this is a set. Null frames and frames
    // without an image address add nothing.
    if (frame && frame->imageAddress) addresses.insert(*frame->imageAddress);
  }
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereDebugImageProvider::getDebugImagesForAddresses(
    const std::set<std::string>& addresses, bool isCrash) const {
  std::vector<std::shared_ptr<RurereDebugMeta>> images;
  // The list is a temporary that lives as long as this loop, so its records can be moved out. An
  // empty address set still builds every record and then keeps none.
  for (auto& image : getDebugImagesCrashed(isCrash)) {
    // The match is on exact text, so both sides need the padded form of format_hex_address:
    // "0x1000" would miss "0x0000000000001000".
    if (image->imageAddress && addresses.count(*image->imageAddress) != 0) {
      images.push_back(std::move(image));
    }
  }
  return images;
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereDebugImageProvider::getDebugImagesForFrames(
    const std::vector<std::shared_ptr<RurereFrame>>& frames, bool isCrash) const {
  std::set<std::string> addresses;
  extractDebugImageAddressFromFrames(frames, addresses);
  return getDebugImagesForAddresses(addresses, isCrash);
}

std::vector<std::shared_ptr<RurereDebugMeta>> RurereDebugImageProvider::getDebugImagesForThreads(
    const std::vector<std::shared_ptr<RurereThread>>& threads, bool isCrash) const {
  // One set serves all threads, so an image used by several of them is not returned once per
  // thread.
  std::set<std::string> addresses;
  for (const auto& thread : threads) {
    if (thread && thread->stacktrace) {
      extractDebugImageAddressFromFrames(thread->stacktrace->frames, addresses);
    }
  }
  return getDebugImagesForAddresses(addresses, isCrash);
}

}  // namespace rurere
