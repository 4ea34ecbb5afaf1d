// The view model's keychain: text items by key. The "App Store" flow keeps its
// session token here under "legacy_session_token", readable only while the
// user's keyring is unlocked and only on this machine.
//
// Calls block (they may talk to the keyring daemon) and never throw: a missing
// or unreadable item is nullopt, a failed write or removal false.
// Implementations must be callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pexamo {

inline constexpr std::string_view kLegacySessionTokenKey = "legacy_session_token";

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;

  virtual std::optional<std::string> getString(std::string_view key) = 0;
  // Stores `value` as accessible when unlocked, on this device only.
  virtual bool set(std::string_view value, std::string_view key) = 0;
  virtual bool remove(std::string_view key) = 0;
};

}  // namespace pexamo
