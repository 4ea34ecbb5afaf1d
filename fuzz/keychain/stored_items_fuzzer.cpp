// An item as the keyring describes it: the first 16 bytes are its creation and
// change times (seconds, as the keyring reports them), the rest is split at
// NUL bytes into attribute names and values. Whatever another program stored,
// reading the item back must not crash, and an item read back is one its own
// unique selection finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/keychain/item_rules.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = platform::keychain::detail;
  if (size < 16) return 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::memcpy(&created, data, 8);
  std::memcpy(&modified, data + 8, 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 16), size - 16);

  detail::StoredAttributes stored;
  while (!rest.empty() && stored.size() < 32) {
    const auto nameEnd = rest.find('\0');
    const std::string name(rest.substr(0, nameEnd));
    rest = nameEnd == std::string_view::npos ? std::string_view() : rest.substr(nameEnd + 1);
    const auto valueEnd = rest.find('\0');
    const std::string value(rest.substr(0, valueEnd));
    rest = valueEnd == std::string_view::npos ? std::string_view() : rest.substr(valueEnd + 1);
    stored[name] = value;
  }

  auto item = detail::snapshotFromStored(stored);
  if (!item) return 0;
  item->created = created;
  item->modified = modified;
  item->label = detail::defaultLabel({item->itemClass, item->attributes, "", {}});
  (void)detail::attributesForResult(*item);
  (void)detail::validateComplete(item->attributes);
  (void)detail::serverSideAttributes(detail::uniqueSelection(item->itemClass, item->attributes));
  check(detail::matches(detail::uniqueSelection(item->itemClass, item->attributes), *item));
  return 0;
}
