// The view model's keychain on KeychainClient: generic-password items of the
// user's keyring (Secret Service), with no key prefix, no access group and not
// synchronizable. Written as accessible when unlocked, this device only.
// Thread-safe, as KeychainClient is; calls block on the keyring daemon.
#pragma once

#include <memory>

#include "app/keychain_store.h"

namespace keychain {
class KeychainClient;
}

namespace pexamo {

class KeychainClientStore final : public KeychainStore {
 public:
  // A store over a new KeychainClient with its defaults.
  KeychainClientStore();
  explicit KeychainClientStore(std::shared_ptr<keychain::KeychainClient> client);
  ~KeychainClientStore() override;

  std::optional<std::string> getString(std::string_view key) override;
  bool set(std::string_view value, std::string_view key) override;
  bool remove(std::string_view key) override;

 private:
  std::shared_ptr<keychain::KeychainClient> client_;
};

}  // namespace pexamo
