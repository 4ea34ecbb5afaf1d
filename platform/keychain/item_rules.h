// How queries map onto Secret Service attributes, and back. Private to the
// layer; pure functions, no D-Bus.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/query.h"
#include "platform/keychain/status.h"

namespace platform::keychain::detail {

enum class ItemClass { genericPassword, key };

// Secret Service attributes of an item (without "xdg:schema").
using StoredAttributes = std::map<std::string, std::string, std::less<>>;

enum class SyncMatch { localOnly, synchronizedOnly, any };

// What a search query selects.
struct Selection {
  ItemClass itemClass = ItemClass::genericPassword;
  StoredAttributes equal;  // attribute -> value, synchronizable excluded
  SyncMatch sync = SyncMatch::localOnly;
  std::optional<std::string> label;
  std::optional<std::string> persistentRef;  // object path
};

struct Returns {
  bool data = false;
  bool attributes = false;
  bool persistentRef = false;
  bool all = false;  // kSecMatchLimitAll
};

struct SearchQuery {
  Selection selection;
  Returns returns;
};

struct NewItem {
  ItemClass itemClass = ItemClass::genericPassword;
  StoredAttributes attributes;  // complete: every attribute of the class
  std::string label;
  Bytes data;
};

struct Changes {
  StoredAttributes attributes;
  std::optional<std::string> label;
  std::optional<Bytes> data;
};

// One item as found, attributes completed with the defaults.
struct ItemSnapshot {
  ItemClass itemClass = ItemClass::genericPassword;
  StoredAttributes attributes;
  std::string label;
  std::string path;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
};

// errSecParam for unknown keys, values of the wrong kind, texts that are not
// valid UTF-8 or hold NUL, and keys that the operation does not take.
OSStatus parseSearch(const Query& query, bool allowReturns, SearchQuery& out);
OSStatus parseAdd(const Query& query, NewItem& out);
OSStatus parseChanges(const Query& query, ItemClass itemClass, Changes& out);

std::string_view classText(ItemClass itemClass);
// The attributes as stored, completed with the defaults of the class;
// nullopt when the "class" attribute is missing or unknown.
std::optional<ItemSnapshot> snapshotFromStored(const StoredAttributes& stored);
// The attributes a server-side search can demand without missing items that
// lack them: the class, and every value that differs from the default.
StoredAttributes serverSideAttributes(const Selection& selection);
bool matches(const Selection& selection, const ItemSnapshot& item);
// The values that make an item unique within its class.
std::vector<std::string> primaryKey(ItemClass itemClass, const StoredAttributes& attributes);
// A selection of exactly the items that share this item's unique key.
Selection uniqueSelection(ItemClass itemClass, const StoredAttributes& attributes);
// The attribute dictionary returned for kSecReturnAttributes.
Attributes attributesForResult(const ItemSnapshot& item);
// Invalid combinations of a complete attribute set (synchronizable with a
// this-device-only accessibility).
OSStatus validateComplete(const StoredAttributes& attributes);
// The default label of a new item.
std::string defaultLabel(const NewItem& item);

}  // namespace platform::keychain::detail
