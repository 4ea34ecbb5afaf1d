/*
 * Turns a status code into a fixed English text through a single switch, with no state and no
 * allocation; the returned views refer to string literals, so they stay valid for the life of the
 * program.
 */
#include "platform/keychain/status.h"

namespace platform::keychain {

std::string_view statusMessage(OSStatus status) noexcept {
  switch (status) {
    // Also covers noErr, which is 0 too; a second label for it would not compile.
    case errSecSuccess:
      return "No error.";
    case errSecUnimplemented:
      return "Function or operation not implemented.";
    case errSecParam:
      return "One or more parameters passed to a function were not valid.";
    case errSecAllocate:
      return "Failed to allocate memory.";
    case errSecInternalComponent:
      return "An internal component failed.";
    case errSecNotAvailable:
      return "No keychain is available.";
    case errSecReadOnly:
      return "This keychain cannot be modified.";
    case errSecAuthFailed:
      return "The user name or passphrase you entered is not correct.";
    case errSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case errSecNoDefaultKeychain:
      return "A default keychain could not be found.";
    case errSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    case errSecDecode:
      return "Unable to decode the provided data.";
    case errSecMissingEntitlement:
      return "A required entitlement isn't present.";
    case errSecInvalidEncoding:
      return "The encoding was not valid.";
    // OSStatus is a plain integer, so any value can arrive, such as 1, and a constant added to
    // status.h gets this text until it has its own case.
    default:
      return "Unknown keychain status.";
  }
}

}  // namespace platform::keychain
