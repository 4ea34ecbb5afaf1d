/*
 * Converts recorded stack entries into frames with textual addresses, image names and an in-app
 * flag, and trims the SDK's own leading frames from a finished list. The mapper prefers image data
 * already in an entry and asks an image cache only when there is none. Trimming works on mapped
 * frames and parses the address text back into a number, so formatter and parser must agree on the
 * "0x" form.
 */
#include "telemetry/rurere/threads/stack_entry_mapper.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/threads/sdk_code.h"
#include "telemetry/rurere/threads/utf8_text.h"

namespace rurere {

std::string format_hex_address(std::uint64_t address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x0000000000000000";
  // Fills the digits from the right, positions 17 down to 2, and leaves the "0x" alone. For
  // 0x1a2b, position 17 gets b, 16 gets 2, 15 gets a and 14 gets 1; the rest get 0.
  for (int i = 17; i >= 2; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[address & 0xF];
    address >>= 4;
  }
  return text;
}

RurereCrashStackEntryMapper::RurereCrashStackEntryMapper(
    std::shared_ptr<const RurereInAppLogic> inAppLogic,
    std::shared_ptr<RurereBinaryImageCache> imageCache)
    : inAppLogic_(std::move(inAppLogic)), imageCache_(std::move(imageCache)) {}

std::shared_ptr<RurereFrame> RurereCrashStackEntryMapper::rurereCrashStackEntryToRurereFrame(
    const RurereCrashStackEntry& stackEntry) const {
  auto frame = std::make_shared<RurereFrame>();
  frame->symbolAddress = format_hex_address(stackEntry.symbolAddress);
  frame->instructionAddress = format_hex_address(stackEntry.address);
  if (stackEntry.symbolName != nullptr) {
    frame->function = to_valid_utf8(stackEntry.symbolName);
  }
  // Either an address or a name counts as image data and skips the cache lookup. With an address
  // alone, package and inApp are not set here.
  if (stackEntry.imageAddress != 0 || stackEntry.imageName != nullptr) {
    frame->imageAddress = format_hex_address(stackEntry.imageAddress);
    if (stackEntry.imageName != nullptr) {
      std::string name = to_valid_utf8(stackEntry.imageName);
      frame->inApp = inAppLogic_ && inAppLogic_->isInApp(name);
      frame->package = std::move(name);
    }
    return frame;
  }
  const auto cache =
      imageCache_ ? imageCache_ : RurereDependencyContainer::sharedInstance()->binaryImageCache();
  const auto image = cache ? cache->imageByAddress(stackEntry.address) : std::nullopt;
  // When no image is found, the address is written as sixteen zeros and inApp becomes false.
  frame->imageAddress = format_hex_address(image ? image->address : 0);
  if (image) frame->package = image->name;
  frame->inApp = image && inAppLogic_ && inAppLogic_->isInApp(image->name);
  return frame;
}

std::shared_ptr<RurereFrame> RurereCrashStackEntryMapper::mapStackEntryWithCursor(
    const RurereCrashStackCursor& cursor) const {
  return rurereCrashStackEntryToRurereFrame(cursor.stackEntry);
}

namespace {

std::optional<std::uintptr_t> parseAddress(const std::optional<std::string>& text) {
  if (!text || text->size() < 3 || text->compare(0, 2, "0x") != 0) return std::nullopt;
  std::uintptr_t value = 0;
  const auto result = std::from_chars(text->data() + 2, text->data() + text->size(), value, 16);
  // The whole text must be used up: "0x12g" stops at g and gives nullopt, as does a value too
  // large for the type.
  if (result.ec != std::errc() || result.ptr != text->data() + text->size()) return std::nullopt;
  return value;
}

bool isSdkPackage(const std::optional<std::string>& package) {
  if (!package) return false;
  std::string lowered(*package);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered.find("/rurere.framework/") != std::string::npos ||
         lowered.find("/rurereprivate.framework/") != std::string::npos;
}

}  // namespace

std::vector<std::shared_ptr<RurereFrame>> RurereFrameRemover::removeNonSdkFrames(
    std::vector<std::shared_ptr<RurereFrame>> frames) {
  // Linked into the program, the SDK has no folder of its own: its frames
  // are told by its code section or its symbols.
  const auto isSdkFrame = [](const std::shared_ptr<RurereFrame>& frame) {
    if (isSdkPackage(frame->package)) return true;
    if (const auto address = parseAddress(frame->instructionAddress);
        address && is_sdk_code_address(*address))
      return true;
    return frame->function && is_sdk_symbol_name(*frame->function);
  };
  // Only the leading run is dropped: SDK, SDK, app, SDK becomes app, SDK.
  const auto first = std::find_if(frames.begin(), frames.end(),
                                  [&](const auto& frame) { return !isSdkFrame(frame); });
  // Keeps a stack made up of SDK frames from ending up empty; an empty list also leaves here.
  if (first == frames.end()) return frames;
  frames.erase(frames.begin(), first);
  return frames;
}

}  // namespace rurere
