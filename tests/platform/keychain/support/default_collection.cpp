// Every keychain test binary needs a default collection to write into. A
// gnome-keyring started without a login password has none (only the in-memory
// "session" collection), and creating one would need a prompt; so the private
// test keyring's "default" alias is pointed at the session collection when it
// names nothing. A keyring that already has a default is left alone.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "tests/platform/keychain/support/child_process.h"

namespace keychain_test {
namespace {

class DefaultCollectionEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Children set up (or deliberately lack) a Secret Service of their own.
    if (g_getenv(kChildModeVariable) != nullptr) return;
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return;
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) {
      g_clear_error(&error);
      return;  // no Secret Service here: the tests that need one will say so
    }
    SecretCollection* current = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error(&error);
    if (current == nullptr) {
      SecretCollection* session = secret_collection_for_alias_sync(
          service, SECRET_COLLECTION_SESSION, SECRET_COLLECTION_NONE, nullptr, &error);
      g_clear_error(&error);
      if (session != nullptr) {
        secret_service_set_alias_sync(service, SECRET_COLLECTION_DEFAULT, session, nullptr, &error);
        g_clear_error(&error);
        g_object_unref(session);
      }
    } else {
      g_object_unref(current);
    }
    g_object_unref(service);
  }
};

// gtest owns registered environments.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new DefaultCollectionEnvironment());

}  // namespace
}  // namespace keychain_test
