/*
 * Adapts the keyring client to the view model's store interface. Every call copies its views into
 * owned strings and forwards them to the one shared client, whose result is returned unchanged.
 */
#include "app/keychain_client_store.h"

#include "keychain/keychain_client.h"

namespace pexamo {

KeychainClientStore::KeychainClientStore()
    : KeychainClientStore(std::make_shared<keychain::KeychainClient>()) {}

KeychainClientStore::KeychainClientStore(std::shared_ptr<keychain::KeychainClient> client)
    : client_(std::move(client)) {}

KeychainClientStore::~KeychainClientStore() = default;

std::optional<std::string> KeychainClientStore::getString(std::string_view key) {
  return client_->getString(std::string(key));
}

// The value comes before the key, and both are text, so swapped arguments would still compile.
bool KeychainClientStore::set(std::string_view value, std::string_view key) {
  return client_->set(std::string(value), std::string(key),
                      keychain::KeychainClientAccessOptions::accessibleWhenUnlockedThisDeviceOnly);
}

bool KeychainClientStore::remove(std::string_view key) {
  return client_->deleteItem(std::string(key));
}

}  // namespace pexamo
