/*
 * Translates between query dictionaries and the flat text attributes a keyring item stores, using
 * only its arguments and constant tables. The table kAttributes drives it: each row ties a query
 * key to a stored name, a value kind, the classes it applies to and a default. The parse functions
 * turn a query into a SearchQuery, NewItem or Changes and stop at the first misfit. On the way
 * back, snapshotFromStored completes what was stored, matches judges it and attributesForResult
 * turns it into a result dictionary. primaryKey and uniqueSelection express the same uniqueness
 * rule, once as a comparable value and once as a search.
 */
#include "platform/keychain/item_rules.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/keychain/constants.h"

namespace platform::keychain::detail {
namespace {

// Decides which alternative of a query value is accepted and how it becomes text. storedText and
// resultValue both switch on it, so a new kind needs a case in each.
enum class Kind { text, synchronizable, accessible, keyType, keyClass, applicationLabel };

// One row of the translation table. Both class flags may be set, as they are for the access group.
struct AttributeSpec {
  std::string_view queryKey;
  std::string_view name;
  Kind kind;
  bool genericPassword;  // an attribute of generic passwords
  bool key;              // an attribute of keys
  // In stored form, not the query constant. It stands in wherever an item lacks the attribute, so
  // changing it changes how such items are read and compared.
  std::string_view defaultValue;
  bool primary;  // part of the class's unique key
};

// Shared by the default in kAttributes and the table kAccessible, so the default always maps back
// to a constant.
constexpr std::string_view kWhenUnlocked = "when-unlocked";

// Row order fixes the order of values in primaryKey. Accessibility is the one row outside the
// unique key: two items that differ only there count as duplicates. The array size must equal the
// number of rows, since missing rows would be filled with empty ones.
constexpr std::array<AttributeSpec, 9> kAttributes{{
    {kSecAttrService, attribute::service, Kind::text, true, false, "", true},
    {kSecAttrAccount, attribute::account, Kind::text, true, false, "", true},
    {kSecAttrAccessGroup, attribute::accessGroup, Kind::text, true, true, "", true},
    {kSecAttrSynchronizable, attribute::synchronizable, Kind::synchronizable, true, true, "false",
     true},
    {kSecAttrAccessible, attribute::accessible, Kind::accessible, true, true, kWhenUnlocked, false},
    {kSecAttrApplicationTag, attribute::applicationTag, Kind::text, false, true, "", true},
    {kSecAttrApplicationLabel, attribute::applicationLabel, Kind::applicationLabel, false, true, "",
     true},
    {kSecAttrKeyType, attribute::keyType, Kind::keyType, false, true, "ec-secp-prime-random", true},
    {kSecAttrKeyClass, attribute::keyClass, Kind::keyClass, false, true, "private", true},
}};

// A query constant and the text stored for it. storedText looks up by the first, resultValue by
// the second.
struct EnumText {
  std::string_view constant;
  std::string_view stored;
};

// validateComplete recognises the device-bound entries by their common ending "this-device-only",
// so a new one must end that way too.
constexpr std::array<EnumText, 5> kAccessible{{
    {kSecAttrAccessibleWhenUnlocked, kWhenUnlocked},
    {kSecAttrAccessibleWhenUnlockedThisDeviceOnly, "when-unlocked-this-device-only"},
    {kSecAttrAccessibleAfterFirstUnlock, "after-first-unlock"},
    {kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly, "after-first-unlock-this-device-only"},
    {kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly, "when-passcode-set-this-device-only"},
}};
// The stored texts here and in kKeyClasses must agree with the defaults in kAttributes, or a
// defaulted value would not turn back into its constant.
constexpr std::array<EnumText, 1> kKeyTypes{{
    {kSecAttrKeyTypeECSECPrimeRandom, "ec-secp-prime-random"},
}};
constexpr std::array<EnumText, 2> kKeyClasses{{
    {kSecAttrKeyClassPrivate, "private"},
    {kSecAttrKeyClassPublic, "public"},
}};

// The span points into a constant table and so stays valid. Kinds without a table get an empty
// span, over which a lookup loop does nothing.
std::span<const EnumText> enumTable(Kind kind) {
  switch (kind) {
    case Kind::accessible:
      return kAccessible;
    case Kind::keyType:
      return kKeyTypes;
    case Kind::keyClass:
      return kKeyClasses;
    default:
      return {};
  }
}

// Returns a pointer into the constant table. nullptr only says that the key is no attribute; the
// parsers then try the label, data and other special keys.
const AttributeSpec* specForQueryKey(std::string_view key) {
  for (const AttributeSpec& spec : kAttributes) {
    if (spec.queryKey == key) return &spec;
  }
  return nullptr;
}

bool belongsTo(const AttributeSpec& spec, ItemClass itemClass) {
  return itemClass == ItemClass::genericPassword ? spec.genericPassword : spec.key;
}

// D-Bus strings are UTF-8 without NUL.
bool isValidText(std::string_view text) {
  // The length-taking check also fails on a NUL inside the text, which matters because later code
  // passes these strings on through c_str().
  return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

// Text may arrive as a string or as bytes: the bytes 0x61 0x62 become "ab". The form is not
// remembered, so resultValue hands back a string either way.
std::optional<std::string> textOf(const QueryValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (isValidText(*text)) return *text;
    return std::nullopt;
  }
  if (const auto* bytes = std::get_if<Bytes>(&value)) {
    const std::string text(bytes->begin(), bytes->end());
    if (isValidText(text)) return text;
  }
  return std::nullopt;
}

// Always writes lower case, so equal bytes give equal text and stored labels can be compared as
// strings.
std::string toHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: 0x3c gives '3' and then 'c'.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

// An odd length or a character that is no hex digit yields nullopt; empty text yields empty bytes.
// Upper case is accepted although toHex never writes it.
std::optional<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "af" this is 10 * 16 + 15 = 175, so two valid digits always fit one byte.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

// The stored text of a query value for one attribute; nullopt when the value
// does not fit. kSecAttrSynchronizableAny is handled by the caller.
std::optional<std::string> storedText(const AttributeSpec& spec, const QueryValue& value) {
  switch (spec.kind) {
    case Kind::text:
      return textOf(value);
    case Kind::synchronizable:
      // Only a bool fits. The "any" constant is a string and is refused here, so neither an added
      // item nor a change can carry it.
      if (const auto* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
      return std::nullopt;
    case Kind::applicationLabel:
      if (const auto* bytes = std::get_if<Bytes>(&value)) return toHex(*bytes);
      return std::nullopt;
    case Kind::accessible:
    case Kind::keyType:
    case Kind::keyClass:
      if (const auto* text = std::get_if<std::string>(&value)) {
        for (const EnumText& entry : enumTable(spec.kind)) {
          // Only the query constant is accepted: kSecAttrKeyClassPublic becomes "public", while a
          // caller passing "public" itself gets nullopt.
          if (entry.constant == *text) return std::string(entry.stored);
        }
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// The reverse of storedText, except that it cannot fail: stored text that fits no known form is
// still handed out in some shape.
QueryValue resultValue(const AttributeSpec& spec, const std::string& stored) {
  switch (spec.kind) {
    case Kind::text:
      return stored;
    case Kind::synchronizable:
      // Any text other than "true" reads as false, the same rule that matches applies.
      return stored == "true";
    case Kind::applicationLabel:
      // Text that is not hex comes back as its own bytes, so the result holds Bytes in both cases.
      return fromHex(stored).value_or(Bytes(stored.begin(), stored.end()));
    case Kind::accessible:
    case Kind::keyType:
    case Kind::keyClass:
      for (const EnumText& entry : enumTable(spec.kind)) {
        if (entry.stored == stored) return std::string(entry.constant);
      }
      // A stored text outside the table is returned unchanged instead of being dropped.
      return stored;
  }
  return stored;
}

// The parsers of searches and new items run this before their loop, because belongsTo needs the
// class to judge the other keys, whatever order the map gives them in.
OSStatus parseClass(const Query& query, ItemClass& out) {
  const std::string* text = stringValue(query, kSecClass);
  if (text == nullptr) return errSecParam;
  if (*text == kSecClassGenericPassword) {
    out = ItemClass::genericPassword;
  } else if (*text == kSecClassKey) {
    out = ItemClass::key;
  } else {
    return errSecParam;
  }
  return errSecSuccess;
}

// Takes strings only, unlike textOf, which also takes bytes. On failure `out` keeps its former
// value.
OSStatus parseLabel(const QueryValue& value, std::optional<std::string>& out) {
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr || !isValidText(*text)) return errSecParam;
  out = *text;
  return errSecSuccess;
}

}  // namespace

std::string_view classText(ItemClass itemClass) {
  return itemClass == ItemClass::genericPassword ? attribute::genericPasswordClass
                                                 : attribute::keyItemClass;
}

// Starts from a fresh SearchQuery and fills it key by key, so after an error `out` may be half
// filled and must not be used. Unless allowReturns is set, the limit and return keys fall through
// to the final errSecParam.
OSStatus parseSearch(const Query& query, bool allowReturns, SearchQuery& out) {
  out = SearchQuery{};
  if (const OSStatus status = parseClass(query, out.selection.itemClass); status != errSecSuccess) {
    return status;
  }
  for (const auto& [key, value] : query) {
    if (key == kSecClass) continue;
    if (const AttributeSpec* spec = specForQueryKey(key)) {
      if (!belongsTo(*spec, out.selection.itemClass)) return errSecParam;
      // This attribute has three search states, so it goes into `sync` and never into `equal`. A
      // query without the key keeps the default localOnly and finds no synchronizable items.
      if (spec->kind == Kind::synchronizable) {
        const auto* text = std::get_if<std::string>(&value);
        if (text != nullptr && *text == kSecAttrSynchronizableAny) {
          out.selection.sync = SyncMatch::any;
        } else if (const auto* flag = std::get_if<bool>(&value)) {
          out.selection.sync = *flag ? SyncMatch::synchronizedOnly : SyncMatch::localOnly;
        } else {
          return errSecParam;
        }
        continue;
      }
      std::optional<std::string> stored = storedText(*spec, value);
      if (!stored) return errSecParam;
      out.selection.equal[std::string(spec->name)] = std::move(*stored);
    } else if (key == kSecAttrLabel) {
      if (const OSStatus status = parseLabel(value, out.selection.label); status != errSecSuccess) {
        return status;
      }
    } else if (key == kSecValuePersistentRef) {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) return errSecParam;
      std::string path(bytes->begin(), bytes->end());
      // The text check must come first: c_str() ends at a NUL, so the path check alone would see
      // only the part before it.
      if (!isValidText(path) || !g_variant_is_object_path(path.c_str())) return errSecParam;
      out.selection.persistentRef = std::move(path);
    } else if (allowReturns && key == kSecMatchLimit) {
      const auto* text = std::get_if<std::string>(&value);
      if (text == nullptr || (*text != kSecMatchLimitOne && *text != kSecMatchLimitAll)) {
        return errSecParam;
      }
      out.returns.all = *text == kSecMatchLimitAll;
    } else if (allowReturns && (key == kSecReturnData || key == kSecReturnAttributes ||
                                key == kSecReturnPersistentRef)) {
      const auto* flag = std::get_if<bool>(&value);
      if (flag == nullptr) return errSecParam;
      // Selects the flag that belongs to the key. An explicit false is accepted and equals leaving
      // the key out.
      bool& target = key == kSecReturnData         ? out.returns.data
                     : key == kSecReturnAttributes ? out.returns.attributes
                                                   : out.returns.persistentRef;
      target = *flag;
    } else {
      return errSecParam;
    }
  }
  return errSecSuccess;
}

// Fills in an item of which every attribute of the class has a value. Only the class is mandatory;
// without kSecValueData the secret is empty.
OSStatus parseAdd(const Query& query, NewItem& out) {
  out = NewItem{};
  if (const OSStatus status = parseClass(query, out.itemClass); status != errSecSuccess) {
    return status;
  }
  // Defaults go in first so that the query can overwrite them. A generic password given only the
  // account "bob" ends up with service "", access group "", synchronizable "false" and accessible
  // "when-unlocked".
  for (const AttributeSpec& spec : kAttributes) {
    if (belongsTo(spec, out.itemClass)) {
      out.attributes[std::string(spec.name)] = std::string(spec.defaultValue);
    }
  }
  // Kept apart from out.label to tell a missing label from an empty one: an explicit "" stays, a
  // missing one gets defaultLabel.
  std::optional<std::string> label;
  for (const auto& [key, value] : query) {
    if (key == kSecClass) continue;
    if (const AttributeSpec* spec = specForQueryKey(key)) {
      if (!belongsTo(*spec, out.itemClass)) return errSecParam;
      std::optional<std::string> stored = storedText(*spec, value);
      if (!stored) return errSecParam;
      out.attributes[std::string(spec->name)] = std::move(*stored);
    } else if (key == kSecAttrLabel) {
      if (const OSStatus status = parseLabel(value, label); status != errSecSuccess) return status;
    } else if (key == kSecValueData) {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) return errSecParam;
      out.data = *bytes;
    } else {
      return errSecParam;
    }
  }
  // Has to wait for the end of the loop, as the rule joins two attributes that may come from the
  // query or from the defaults.
  if (const OSStatus status = validateComplete(out.attributes); status != errSecSuccess) {
    return status;
  }
  out.label = label ? *label : defaultLabel(out);
  return errSecSuccess;
}

// Collects only what the caller named. No defaults are added, since they would overwrite values
// the item already has, and combinations are left to the caller, who can check them once the
// changes are merged into an item. An empty query succeeds and changes nothing.
OSStatus parseChanges(const Query& query, ItemClass itemClass, Changes& out) {
  out = Changes{};
  for (const auto& [key, value] : query) {
    if (const AttributeSpec* spec = specForQueryKey(key)) {
      if (!belongsTo(*spec, itemClass)) return errSecParam;
      std::optional<std::string> stored = storedText(*spec, value);
      if (!stored) return errSecParam;
      out.attributes[std::string(spec->name)] = std::move(*stored);
    } else if (key == kSecAttrLabel) {
      if (const OSStatus status = parseLabel(value, out.label); status != errSecSuccess) {
        return status;
      }
    } else if (key == kSecValueData) {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) return errSecParam;
      // Empty bytes still count as a change and set an empty secret; only a missing key leaves the
      // secret alone.
      out.data = *bytes;
    } else {
      return errSecParam;  // kSecClass included: an item never changes class
    }
  }
  return errSecSuccess;
}

// Fills the class and the attributes only; label, path and times are the caller's to add. Stored
// names outside the table are dropped, so whoever writes the item back must start from the raw
// map.
std::optional<ItemSnapshot> snapshotFromStored(const StoredAttributes& stored) {
  const auto found = stored.find(attribute::itemClass);
  if (found == stored.end()) return std::nullopt;
  ItemSnapshot item;
  if (found->second == attribute::genericPasswordClass) {
    item.itemClass = ItemClass::genericPassword;
  } else if (found->second == attribute::keyItemClass) {
    item.itemClass = ItemClass::key;
  } else {
    return std::nullopt;
  }
  for (const AttributeSpec& spec : kAttributes) {
    if (!belongsTo(spec, item.itemClass)) continue;
    const auto value = stored.find(spec.name);
    item.attributes[std::string(spec.name)] =
        value != stored.end() ? value->second : std::string(spec.defaultValue);
  }
  return item;
}

StoredAttributes serverSideAttributes(const Selection& selection) {
  StoredAttributes attributes;
  attributes[std::string(attribute::itemClass)] = std::string(classText(selection.itemClass));
  for (const auto& entry : selection.equal) {
    const auto& [name, value] = entry;
    const auto spec =
        std::find_if(kAttributes.begin(), kAttributes.end(),
                     [&entry](const AttributeSpec& s) { return s.name == entry.first; });
    // A value equal to the default cannot be demanded, because an item without the attribute also
    // counts as having it. For service "mail" and account "" only the class and the service are
    // sent, and matches checks the account afterwards.
    if (spec != kAttributes.end() && spec->defaultValue != value) attributes[name] = value;
  }
  // localOnly sends nothing for the same reason: an item may be local just by lacking the
  // attribute.
  if (selection.sync == SyncMatch::synchronizedOnly) {
    attributes[std::string(attribute::synchronizable)] = "true";
  }
  return attributes;
}

// The final word on a search result. It expects a completed snapshot whose label and path are set;
// an attribute named in `equal` but absent from the snapshot is a mismatch.
bool matches(const Selection& selection, const ItemSnapshot& item) {
  if (item.itemClass != selection.itemClass) return false;
  for (const auto& [name, value] : selection.equal) {
    const auto stored = item.attributes.find(name);
    if (stored == item.attributes.end() || stored->second != value) return false;
  }
  const auto sync = item.attributes.find(attribute::synchronizable);
  const bool synchronizable = sync != item.attributes.end() && sync->second == "true";
  if (selection.sync == SyncMatch::localOnly && synchronizable) return false;
  if (selection.sync == SyncMatch::synchronizedOnly && !synchronizable) return false;
  if (selection.label && *selection.label != item.label) return false;
  if (selection.persistentRef && *selection.persistentRef != item.path) return false;
  return true;
}

// Service "mail" and account "bob" give {"generic-password", "mail", "bob", "", "false"}. Keeping
// the values apart in a vector means "a", "bc" and "ab", "c" stay different.
std::vector<std::string> primaryKey(ItemClass itemClass, const StoredAttributes& attributes) {
  std::vector<std::string> key{std::string(classText(itemClass))};
  for (const AttributeSpec& spec : kAttributes) {
    if (!spec.primary || !belongsTo(spec, itemClass)) continue;
    const auto value = attributes.find(spec.name);
    key.push_back(value != attributes.end() ? value->second : std::string(spec.defaultValue));
  }
  return key;
}

// Must use the same attributes and defaults as primaryKey. Label and reference stay unset, so an
// item with another label still collides.
Selection uniqueSelection(ItemClass itemClass, const StoredAttributes& attributes) {
  Selection selection;
  selection.itemClass = itemClass;
  for (const AttributeSpec& spec : kAttributes) {
    if (!spec.primary || !belongsTo(spec, itemClass)) continue;
    const auto value = attributes.find(spec.name);
    const std::string text =
        value != attributes.end() ? value->second : std::string(spec.defaultValue);
    // `equal` leaves this attribute out, so its value becomes a sync state: "true" looks among
    // synchronizable items only, anything else among local ones.
    if (spec.kind == Kind::synchronizable) {
      selection.sync = text == "true" ? SyncMatch::synchronizedOnly : SyncMatch::localOnly;
    } else {
      selection.equal[std::string(spec.name)] = text;
    }
  }
  return selection;
}

// Holds neither the secret nor the persistent reference; copyMatching adds those when asked.
Attributes attributesForResult(const ItemSnapshot& item) {
  Attributes result;
  result[std::string(kSecClass)] = std::string(
      item.itemClass == ItemClass::genericPassword ? kSecClassGenericPassword : kSecClassKey);
  for (const AttributeSpec& spec : kAttributes) {
    if (!belongsTo(spec, item.itemClass)) continue;
    const auto value = item.attributes.find(spec.name);
    if (value != item.attributes.end()) {
      result[std::string(spec.queryKey)] = resultValue(spec, value->second);
    }
  }
  result[std::string(kSecAttrLabel)] = item.label;
  // The keyring's times are unsigned seconds of any size; the clock's
  // nanosecond ticks end in 2262, where a later time stops.
  const auto date = [](std::uint64_t seconds) {
    // With 64-bit nanosecond ticks this is 9223372036 seconds. The cast drops the fraction, so
    // converting back to ticks cannot overflow.
    constexpr auto kLast =
        std::chrono::duration_cast<std::chrono::seconds>(Date::duration::max()).count();
    // The minimum is taken while the value is unsigned; casting first could turn a huge time
    // negative.
    return Date(std::chrono::seconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(kLast)))));
  };
  result[std::string(kSecAttrCreationDate)] = date(item.created);
  result[std::string(kSecAttrModificationDate)] = date(item.modified);
  return result;
}

// A missing attribute counts as no conflict, so the result is only meaningful for a completed set.
// "true" with "after-first-unlock-this-device-only" fails, "true" with "after-first-unlock"
// passes.
OSStatus validateComplete(const StoredAttributes& attributes) {
  const auto sync = attributes.find(attribute::synchronizable);
  const auto accessible = attributes.find(attribute::accessible);
  if (sync != attributes.end() && sync->second == "true" && accessible != attributes.end() &&
      accessible->second.ends_with("this-device-only")) {
    return errSecParam;  // an item bound to this device cannot travel
  }
  return errSecSuccess;
}

// Service "mail" and account "bob" give "mail / bob"; without a service the label is just "bob",
// and with neither it is empty.
std::string defaultLabel(const NewItem& item) {
  const auto get = [&](std::string_view name) {
    const auto value = item.attributes.find(name);
    return value != item.attributes.end() ? value->second : std::string();
  };
  if (item.itemClass == ItemClass::key) return "Pexamo key " + get(attribute::applicationTag);
  const std::string service = get(attribute::service);
  const std::string account = get(attribute::account);
  return service.empty() ? account : service + " / " + account;
}

}  // namespace platform::keychain::detail
