/*
 * Carries out add, lookup, update and delete through blocking libsecret calls. Each operation
 * parses its input first, so bad parameters fail before a ServiceCall is opened, then opens the
 * call and searches before it acts. The search is shared: the service narrows the candidates, the
 * item rules decide, and each hit becomes a Found that joins the live item with its raw and
 * completed attributes. add and update also use it to keep unique keys unique. Secrets are read
 * only when a query asks for data.
 */
#include "platform/keychain/keychain.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "platform/keychain/glib_ptr.h"
#include "platform/keychain/item_rules.h"
#include "platform/keychain/service_call.h"

namespace platform::keychain {

using detail::ErrorOut;
using detail::GObjectPtr;
using detail::ItemClass;
using detail::ItemSnapshot;
using detail::Selection;
using detail::ServiceCall;
using detail::StoredAttributes;

// Never changes after construction, so copies of a Keychain share one instance and its const
// methods can read it without locking.
struct Keychain::State {
  std::string schemaName;
  Options options;
};

namespace {

constexpr std::string_view kSchemaPrefix = "org.pexamo.";

// One item of our schema as a search found it.
struct Found {
  // Owns a reference that keeps the item usable for the calls that follow the search.
  GObjectPtr<SecretItem> item;
  StoredAttributes raw;  // every attribute as stored, "xdg:schema" included
  ItemSnapshot snapshot;
  // The state at the time of the search; the item may be locked later, which loadSecrets allows
  // for.
  bool locked = false;
};

// Keys and values are duplicated with g_strdup because the table releases both with g_free.
detail::GHashTablePtr toTable(const StoredAttributes& attributes) {
  detail::GHashTablePtr table = detail::newStringTable();
  for (const auto& [name, value] : attributes) {
    g_hash_table_insert(table.get(), g_strdup(name.c_str()), g_strdup(value.c_str()));
  }
  return table;
}

// Copies every string, so the result does not depend on the table, which remains the caller's.
StoredAttributes fromTable(GHashTable* table) {
  StoredAttributes attributes;
  GHashTableIter iter;
  gpointer key = nullptr;
  gpointer value = nullptr;
  g_hash_table_iter_init(&iter, table);
  while (g_hash_table_iter_next(&iter, &key, &value)) {
    attributes.emplace(static_cast<const char*>(key), static_cast<const char*>(value));
  }
  return attributes;
}

// Object paths end in a counter ("/collection/login/12"): order it by number.
bool pathLess(std::string_view a, std::string_view b) {
  const auto split = [](std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "/collection/login/12" splits into "/collection/login/" and "12". Without a slash, rfind
    // gives npos, npos + 1 wraps to 0, and the whole path becomes the tail.
    const std::string_view head = path.substr(0, slash + 1);
    const std::string_view tail = path.substr(slash + 1);
    unsigned long long number = 0;
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
    // The number must use up the whole tail: "12a" is not numeric, nor is one too large for the
    // type.
    const bool numeric = error == std::errc() && end == tail.data() + tail.size() && !tail.empty();
    // Within one head, numeric tails come before others and sort by value, so 9 precedes 12
    // although "12" is the smaller text. The tail itself comes last to separate equal numbers such
    // as "7" and "07".
    return std::tuple(head, !numeric, numeric ? number : 0ULL, tail);
  };
  return split(a) < split(b);
}

// The proxy keeps ownership of the returned string; the conversion to std::string makes the copy.
std::string objectPath(SecretItem* item) {
  return g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
}

// A persistent reference is the object path as plain bytes, the form that parseSearch reads back.
Bytes pathBytes(const std::string& path) {
  return Bytes(path.begin(), path.end());
}

// Every item of our schema that the selection matches, oldest first.
OSStatus search(ServiceCall& call, const std::string& schemaName, const Selection& selection,
                std::vector<Found>& out) {
  out.clear();
  StoredAttributes wanted = detail::serverSideAttributes(selection);
  // Passed as an ordinary attribute because the search call below gets no schema object.
  wanted[std::string(attribute::schema)] = schemaName;
  const detail::GHashTablePtr table = toTable(wanted);
  ErrorOut error;
  // SECRET_SEARCH_ALL asks for every match instead of the first. The flags to unlock items or load
  // secrets are absent, so the search does neither.
  GList* const list = secret_service_search_sync(call.service(), nullptr, table.get(),
                                                 SECRET_SEARCH_ALL, call.cancellable(), error);
  // Each node carries a reference that the handles take over, after which g_list_free needs to
  // release only the nodes. Doing this before the error check releases the items on the early
  // return too.
  std::vector<GObjectPtr<SecretItem>> items;
  for (GList* node = list; node != nullptr; node = node->next) {
    items.emplace_back(SECRET_ITEM(node->data));
  }
  g_list_free(list);
  if (error.isSet()) return call.statusFor(error.get());

  for (GObjectPtr<SecretItem>& item : items) {
    Found found;
    const detail::GHashTablePtr attributes(secret_item_get_attributes(item.get()));
    if (attributes == nullptr) continue;
    found.raw = fromTable(attributes.get());
    const auto schema = found.raw.find(attribute::schema);
    if (schema == found.raw.end() || schema->second != schemaName) continue;  // never ours
    std::optional<ItemSnapshot> snapshot = detail::snapshotFromStored(found.raw);
    // Items whose class is missing or unknown cannot be interpreted and are skipped without an
    // error.
    if (!snapshot) continue;
    found.snapshot = std::move(*snapshot);
    const detail::GCharPtr label(secret_item_get_label(item.get()));
    found.snapshot.label = label != nullptr ? label.get() : "";
    found.snapshot.path = objectPath(item.get());
    found.snapshot.created = secret_item_get_created(item.get());
    found.snapshot.modified = secret_item_get_modified(item.get());
    found.locked = secret_item_get_locked(item.get());
    // Has to follow the lines that set label and path, since the selection may test both.
    if (!detail::matches(selection, found.snapshot)) continue;
    found.item = std::move(item);
    out.push_back(std::move(found));
  }
  // Creation times count whole seconds, so items made within one second are ordered by the number
  // in their path. copyMatching depends on this order when it keeps only the first item.
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    if (a.snapshot.created != b.snapshot.created) return a.snapshot.created < b.snapshot.created;
    return pathLess(a.snapshot.path, b.snapshot.path);
  });
  return errSecSuccess;
}

// The secrets of the found items, in their order. Locked items are never
// unlocked: they make the call fail.
OSStatus loadSecrets(ServiceCall& call, const std::vector<Found>& found, std::vector<Bytes>& out) {
  // One locked item fails the whole call before any secret is loaded. On success `out` has one
  // entry per found item, at the same index.
  out.clear();
  if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.locked; })) {
    return errSecInteractionNotAllowed;
  }
  GList* list = nullptr;
  // Prepending in reverse gives the order of `found` without walking to the end of the list each
  // time. The list only borrows the items, so freeing its nodes is enough.
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    list = g_list_prepend(list, it->item.get());
  }
  ErrorOut error;
  const bool loaded = secret_item_load_secrets_sync(list, call.cancellable(), error);
  g_list_free(list);
  if (!loaded || error.isSet()) return call.statusFor(error.get());
  for (const Found& f : found) {
    const detail::SecretValuePtr value(secret_item_get_secret(f.item.get()));
    if (value == nullptr) return errSecInteractionNotAllowed;  // locked after all
    gsize length = 0;
    // The bytes belong to `value` and are copied while it lives. The length is needed because a
    // secret may contain NUL bytes.
    const gchar* bytes = secret_value_get(value.get(), &length);
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes);
    out.emplace_back(begin, begin + length);
  }
  return errSecSuccess;
}

// The explicit length keeps NUL bytes in the data; a negative one would make libsecret treat it as
// a terminated string.
detail::SecretValuePtr newSecretValue(const Bytes& data) {
  return detail::SecretValuePtr(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                                 static_cast<gssize>(data.size()),
                                                 "application/octet-stream"));
}

// Whether an item other than those in `except` already holds this unique key.
OSStatus checkUnique(ServiceCall& call, const std::string& schemaName, ItemClass itemClass,
                     const StoredAttributes& attributes, const std::set<std::string>& except) {
  // Only the unique key is searched for, so an item with a different label or accessibility still
  // counts. add passes an empty `except`, update the paths of the items it is changing.
  std::vector<Found> existing;
  if (const OSStatus status =
          search(call, schemaName, detail::uniqueSelection(itemClass, attributes), existing);
      status != errSecSuccess) {
    return status;
  }
  for (const Found& found : existing) {
    if (!except.contains(found.snapshot.path)) return errSecDuplicateItem;
  }
  return errSecSuccess;
}

// Opens the call and finds the items `selection` picks: errSecItemNotFound
// when there are none.
OSStatus openAndFind(ServiceCall& call, const std::string& schemaName, const Selection& selection,
                     std::vector<Found>& found) {
  // The call must be open before search uses its service. Success guarantees at least one item,
  // which copyMatching relies on.
  if (const OSStatus status = call.open(); status != errSecSuccess) return status;
  if (const OSStatus status = search(call, schemaName, selection, found); status != errSecSuccess) {
    return status;
  }
  return found.empty() ? errSecItemNotFound : errSecSuccess;
}

}  // namespace

Keychain::Keychain(std::string schemaName) : Keychain(std::move(schemaName), Options{}) {}

Keychain::Keychain(std::string schemaName, Options options) {
  // The bare prefix is refused as well. A NUL must not get through, because toTable passes the
  // name on as a C string and would cut it short.
  if (!schemaName.starts_with(kSchemaPrefix) || schemaName.size() == kSchemaPrefix.size() ||
      !g_utf8_validate_len(schemaName.data(), schemaName.size(), nullptr)) {
    throw std::invalid_argument("keychain schema names begin with \"org.pexamo.\"");
  }
  state_ = std::make_shared<const State>(State{std::move(schemaName), options});
}

Keychain::Keychain(const Keychain&) = default;
Keychain& Keychain::operator=(const Keychain&) = default;
// A moved-from Keychain has given up its state and may only be assigned to or destroyed.
Keychain::Keychain(Keychain&&) noexcept = default;
Keychain& Keychain::operator=(Keychain&&) noexcept = default;
Keychain::~Keychain() = default;

const std::string& Keychain::schemaName() const noexcept {
  return state_->schemaName;
}
const Keychain::Options& Keychain::options() const noexcept {
  return state_->options;
}

// Checks the unique key first and creates the item in the default collection afterwards.
OSStatus Keychain::add(const Query& attributes) const {
  detail::NewItem item;
  if (const OSStatus status = detail::parseAdd(attributes, item); status != errSecSuccess) {
    return status;
  }
  ServiceCall call(state_->options.timeout);
  if (const OSStatus status = call.open(); status != errSecSuccess) return status;
  // Needed because the creation below does not ask to replace an existing item: the service would
  // simply store a second one with the same attributes.
  if (const OSStatus status =
          checkUnique(call, state_->schemaName, item.itemClass, item.attributes, {});
      status != errSecSuccess) {
    return status;
  }

  ErrorOut error;
  const GObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(call.service(), SECRET_COLLECTION_DEFAULT,
                                       SECRET_COLLECTION_NONE, call.cancellable(), error));
  if (error.isSet()) return call.statusFor(error.get());
  // No collection and no error means that no default collection is set.
  if (collection == nullptr) return errSecNoDefaultKeychain;
  // Reported as a failure, in keeping with the layer's rule of not unlocking anything.
  if (secret_collection_get_locked(collection.get())) return errSecInteractionNotAllowed;

  // item.attributes lacks the class and the schema name. Both must be stored, since search demands
  // them and would not find the item again otherwise.
  StoredAttributes stored = item.attributes;
  stored[std::string(attribute::itemClass)] = std::string(detail::classText(item.itemClass));
  stored[std::string(attribute::schema)] = state_->schemaName;
  const detail::GHashTablePtr table = toTable(stored);
  const detail::SecretValuePtr value = newSecretValue(item.data);
  // `error` can be used again: the check after the collection lookup has returned if it was set,
  // and GLib expects it to be empty.
  const GObjectPtr<SecretItem> created(
      secret_item_create_sync(collection.get(), nullptr, table.get(), item.label.c_str(),
                              value.get(), SECRET_ITEM_CREATE_NONE, call.cancellable(), error));
  if (created == nullptr || error.isSet()) return call.statusFor(error.get());
  return errSecSuccess;
}

// The shape of the result depends on the return flags: nothing, plain bytes for data or a
// reference alone, and dictionaries for attributes or any combination. Each comes as a single
// value, or as a vector when all matches were asked for, even if there is just one.
CopyMatchingResult Keychain::copyMatching(const Query& query) const {
  detail::SearchQuery parsed;
  if (const OSStatus status = detail::parseSearch(query, true, parsed); status != errSecSuccess) {
    return {status, {}};
  }
  ServiceCall call(state_->options.timeout);
  std::vector<Found> found;
  if (const OSStatus status = openAndFind(call, state_->schemaName, parsed.selection, found);
      status != errSecSuccess) {
    return {status, {}};
  }
  // Trimmed before secrets are loaded, so only the oldest item's secret is read and a locked later
  // item does not fail the query.
  if (!parsed.returns.all) found.erase(found.begin() + 1, found.end());

  const detail::Returns& returns = parsed.returns;
  std::vector<Bytes> secrets;
  if (returns.data) {
    if (const OSStatus status = loadSecrets(call, found, secrets); status != errSecSuccess) {
      return {status, {}};
    }
  }
  // Data and a reference together count 2 and give a dictionary with those two entries; attributes
  // alone count 1 but still give a dictionary.
  const int kinds = int(returns.data) + int(returns.attributes) + int(returns.persistentRef);
  // With no return flag the query only tests existence, which works for locked items too.
  if (kinds == 0) return {errSecSuccess, {}};
  if (kinds == 1 && !returns.attributes) {
    std::vector<Bytes> values;
    for (std::size_t i = 0; i < found.size(); ++i) {
      // `secrets` is empty unless data was requested, so it is indexed only in that case.
      values.push_back(returns.data ? std::move(secrets[i]) : pathBytes(found[i].snapshot.path));
    }
    if (!returns.all) return {errSecSuccess, std::move(values.front())};
    return {errSecSuccess, std::move(values)};
  }
  std::vector<Attributes> dictionaries;
  for (std::size_t i = 0; i < found.size(); ++i) {
    Attributes dictionary =
        returns.attributes ? detail::attributesForResult(found[i].snapshot) : Attributes{};
    if (returns.data) dictionary[std::string(kSecValueData)] = std::move(secrets[i]);
    if (returns.persistentRef) {
      dictionary[std::string(kSecValuePersistentRef)] = pathBytes(found[i].snapshot.path);
    }
    dictionaries.push_back(std::move(dictionary));
  }
  if (!returns.all) return {errSecSuccess, std::move(dictionaries.front())};
  return {errSecSuccess, std::move(dictionaries)};
}

// Changes every match, not just the first. All checks come before the first write, so a conflict
// found by them leaves every item as it was.
OSStatus Keychain::update(const Query& query, const Query& attributesToUpdate) const {
  detail::SearchQuery parsed;
  if (const OSStatus status = detail::parseSearch(query, false, parsed); status != errSecSuccess) {
    return status;
  }
  detail::Changes changes;
  if (const OSStatus status =
          detail::parseChanges(attributesToUpdate, parsed.selection.itemClass, changes);
      status != errSecSuccess) {
    return status;
  }
  ServiceCall call(state_->options.timeout);
  std::vector<Found> found;
  if (const OSStatus status = openAndFind(call, state_->schemaName, parsed.selection, found);
      status != errSecSuccess) {
    return status;
  }
  // Tested for all items at once, before any of them is written.
  if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.locked; })) {
    return errSecInteractionNotAllowed;
  }

  // Every new unique key must be free, among the changed items and beyond.
  const ItemClass itemClass = parsed.selection.itemClass;
  std::vector<StoredAttributes> updated;
  std::set<std::string> paths;
  std::set<std::vector<std::string>> newKeys;
  for (const Found& f : found) {
    // The changes are laid over the item's completed attributes, so the checks see the state it
    // would have afterwards.
    StoredAttributes next = f.snapshot.attributes;
    for (const auto& [name, value] : changes.attributes) next[name] = value;
    if (const OSStatus status = detail::validateComplete(next); status != errSecSuccess) {
      return status;
    }
    // Catches items that would become equal to each other: accounts "a" and "b" of one service,
    // both set to "c", collide here.
    if (!newKeys.insert(detail::primaryKey(itemClass, next)).second) return errSecDuplicateItem;
    paths.insert(f.snapshot.path);
    updated.push_back(std::move(next));
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    // An unchanged key needs no search, for example when only the accessibility or the label
    // changes.
    if (detail::primaryKey(itemClass, updated[i]) ==
        detail::primaryKey(itemClass, found[i].snapshot.attributes)) {
      continue;
    }
    // Items in `paths` are ignored because their old keys are about to change and their new ones
    // were compared through newKeys.
    if (const OSStatus status = checkUnique(call, state_->schemaName, itemClass, updated[i], paths);
        status != errSecSuccess) {
      return status;
    }
  }

  // One value serves all items. Null means that the secret was not mentioned; empty data still
  // makes a value and is written.
  const detail::SecretValuePtr value = changes.data ? newSecretValue(*changes.data) : nullptr;
  for (std::size_t i = 0; i < found.size(); ++i) {
    SecretItem* const item = found[i].item.get();
    // Each item starts with an empty error, and every failing call below returns, so no later call
    // receives one already set.
    ErrorOut error;
    if (!changes.attributes.empty()) {
      // Attributes we do not know (set by other tools) are kept.
      StoredAttributes stored = found[i].raw;
      // The call replaces the whole attribute set, so the raw map supplies the class and schema
      // name. Laying the completed set over it also writes out defaults that the item lacked.
      for (const auto& [name, text] : updated[i]) stored[name] = text;
      const detail::GHashTablePtr table = toTable(stored);
      if (!secret_item_set_attributes_sync(item, nullptr, table.get(), call.cancellable(), error)) {
        return call.statusFor(error.get());
      }
    }
    // An empty label is a change as well; only a missing one skips the call.
    if (changes.label &&
        !secret_item_set_label_sync(item, changes.label->c_str(), call.cancellable(), error)) {
      return call.statusFor(error.get());
    }
    if (value != nullptr &&
        !secret_item_set_secret_sync(item, value.get(), call.cancellable(), error)) {
      return call.statusFor(error.get());
    }
  }
  return errSecSuccess;
}

// Deletes every match and reports errSecItemNotFound when there is none. Locked items are not
// sorted out beforehand as in update; the service's answer decides.
OSStatus Keychain::deleteItems(const Query& query) const {
  detail::SearchQuery parsed;
  if (const OSStatus status = detail::parseSearch(query, false, parsed); status != errSecSuccess) {
    return status;
  }
  ServiceCall call(state_->options.timeout);
  std::vector<Found> found;
  if (const OSStatus status = openAndFind(call, state_->schemaName, parsed.selection, found);
      status != errSecSuccess) {
    return status;
  }
  for (const Found& f : found) {
    ErrorOut error;
    // The first failure ends the loop, and items deleted before it stay deleted.
    if (!secret_item_delete_sync(f.item.get(), call.cancellable(), error)) {
      return call.statusFor(error.get());
    }
  }
  return errSecSuccess;
}

}  // namespace platform::keychain
