// The keychain layer when the Secret Service cannot answer: no session bus, a
// bus that never replies, and a locked collection. Each case runs in a child
// (this binary again, one ChildMode test selected) with its own environment,
// so the tests' own keyring is never locked or disconnected.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/keychain/keychain.h"
#include "tests/platform/keychain/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace platform::keychain {
namespace {

using Clock = std::chrono::steady_clock;
using keychain_test::kChildModeVariable;

Query unavailableGenericPassword(Query entries = {}) {
  entries[std::string(kSecClass)] = std::string(kSecClassGenericPassword);
  return entries;
}

bool inChild(std::string_view mode) {
  const char* value = std::getenv(kChildModeVariable);
  return value != nullptr && mode == value;
}

keychain_test::ChildResult runChildMode(std::string_view mode,
                                        std::map<std::string, std::optional<std::string>> env,
                                        std::vector<std::string> prefix = {}) {
  env[kChildModeVariable] = std::string(mode);
  std::vector<std::string> argv = std::move(prefix);
  argv.push_back(keychain_test::selfExecutable());
  argv.push_back("--gtest_filter=ChildMode." + std::string(mode));
  return keychain_test::runChild(argv, {}, {env, std::chrono::seconds(60)});
}

// A private directory, removed with everything in it (also when the process
// ends without unwinding).
class TempDir final {
 public:
  TempDir() : dir_("pexamo-keychain"), path_(dir_.path().string()) {}
  const std::string& path() const { return path_; }

 private:
  pexamo::test::TempDir dir_;
  std::string path_;
};

// Every item call fails with errSecNotAvailable, each within two seconds, and
// keeps doing so when tried again.
void expectEveryCallUnavailable(const Keychain& keychain, int rounds) {
  const Query item = unavailableGenericPassword({{std::string(kSecAttrAccount), "a"}});
  Query withData = item;
  withData[std::string(kSecValueData)] = Bytes{1, 2};
  Query read = item;
  read[std::string(kSecReturnData)] = true;
  const auto timed = [](auto call) {
    const auto start = Clock::now();
    const OSStatus status = call();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    return status;
  };
  for (int round = 0; round < rounds; ++round) {
    EXPECT_EQ(timed([&] { return keychain.add(withData); }), errSecNotAvailable);
    EXPECT_EQ(timed([&] { return keychain.copyMatching(read).status; }), errSecNotAvailable);
    EXPECT_EQ(timed([&] {
                return keychain.update(item, {{std::string(kSecValueData), Bytes{3}}});
              }),
              errSecNotAvailable);
    EXPECT_EQ(timed([&] { return keychain.deleteItems(item); }), errSecNotAvailable);
  }
}

TEST(ChildMode, NoBus) {
  if (!inChild("NoBus")) GTEST_SKIP() << "runs in a child of KeychainUnavailable.NoBus";
  expectEveryCallUnavailable(Keychain("org.pexamo.test.NoBus"), 2);
}

TEST(ChildMode, SilentBus) {
  if (!inChild("SilentBus")) GTEST_SKIP() << "runs in a child of KeychainUnavailable.SilentBus";
  expectEveryCallUnavailable(
      Keychain("org.pexamo.test.SilentBus", {.timeout = std::chrono::milliseconds(300)}), 1);
}

// Waits until a Secret Service owns its name on the session bus, without
// asking the bus to start one.
bool waitForSecretService() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool owned = false;
  for (int i = 0; i < 200 && !owned; ++i) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      gboolean has = FALSE;
      g_variant_get(reply, "(b)", &has);
      g_variant_unref(reply);
      owned = has;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  g_object_unref(bus);
  return owned;
}

TEST(ChildMode, LockedCollection) {
  if (!inChild("LockedCollection")) GTEST_SKIP() << "runs in a child";
  // A keyring with a login password, so that it has a real default collection
  // that can be locked.
  const auto keyring = keychain_test::BackgroundChild::start(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "pexamo-test");
  ASSERT_TRUE(waitForSecretService());

  const Keychain keychain("org.pexamo.test.LockedCollection");
  const Query item = unavailableGenericPassword({{std::string(kSecAttrAccount), "a"}});
  Query withData = item;
  withData[std::string(kSecValueData)] = Bytes{1, 2};
  ASSERT_EQ(keychain.add(withData), errSecSuccess);

  // Lock every collection, as a screen lock would.
  GError* error = nullptr;
  SecretService* service =
      secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr);
  GList* collections = secret_service_get_collections(service);
  EXPECT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  // Nothing asks to unlock: the calls that need the secret or a write fail at
  // once (a prompt would have shown as a time-out instead).
  Query read = item;
  read[std::string(kSecReturnData)] = true;
  EXPECT_EQ(keychain.copyMatching(read).status, errSecInteractionNotAllowed);
  Query other = withData;
  other[std::string(kSecAttrAccount)] = "b";
  EXPECT_EQ(keychain.add(other), errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.update(item, {{std::string(kSecValueData), Bytes{3}}}),
            errSecInteractionNotAllowed);
  EXPECT_EQ(keychain.deleteItems(item), errSecInteractionNotAllowed);
  // Attributes stay visible, as the platform shows them for a locked keychain.
  Query attributes = item;
  attributes[std::string(kSecReturnAttributes)] = true;
  EXPECT_EQ(keychain.copyMatching(attributes).status, errSecSuccess);
}

TEST(KeychainUnavailable, NoBusFailsEveryCallQuickly) {
  const auto child =
      runChildMode("NoBus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pexamo-no-bus"}});
  EXPECT_TRUE(child.succeeded()) << child.out << child.err;
}

TEST(KeychainUnavailable, SilentBusFailsEveryCallAtTheTimeLimit) {
  // A socket whose connections wait in the kernel's backlog, never answered:
  // the D-Bus handshake waits for a reply that never comes.
  const TempDir directory;
  const std::string path = directory.path() + "/bus";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  const auto child = runChildMode("SilentBus", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}});
  ::close(fd);
  EXPECT_TRUE(child.succeeded()) << child.out << child.err;
}

TEST(KeychainUnavailable, LockedCollectionIsNeverUnlocked) {
  // A keyring of its own, on a bus of its own, with files of its own.
  const TempDir home;
  const auto child = runChildMode("LockedCollection",
                                  {{"HOME", home.path()},
                                   {"XDG_DATA_HOME", home.path() + "/data"},
                                   {"XDG_CONFIG_HOME", home.path() + "/config"},
                                   {"XDG_CACHE_HOME", home.path() + "/cache"}},
                                  {"dbus-run-session", "--"});
  EXPECT_TRUE(child.succeeded()) << child.out << child.err;
}

}  // namespace
}  // namespace platform::keychain
