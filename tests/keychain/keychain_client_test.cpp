// KeychainClient against a real Secret Service (gnome-keyring under ./test).
// Most tests use a schema of their own so that tests running in parallel, and
// clear() in particular, never meet; the secret-tool tests use the client's
// real schema with accounts no other test uses.
#include "keychain/keychain_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/platform/keychain/support/child_process.h"

namespace keychain {
namespace {

namespace kc = platform::keychain;
using keychain_test::runChild;

// Joins the given word, the running test's name and the process id: "client" in
// ManyThreadsShareOneClient under pid 4711 gives "client.ManyThreadsShareOneClient.4711". It must
// be called while a test is current, since gtest has no test info outside one. Fixture members may
// use it, as gtest builds the fixture with the test already set.
std::string uniqueName(std::string_view what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(what) + "." + info->name() + "." + std::to_string(::getpid());
}

// Copies the characters alone, with no terminating nul, so the result compares equal to what a
// text is stored as.
Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The constants are string views, which do not turn into std::string by themselves, so attribute
// lists get owned copies through this.
std::string text(std::string_view constant) {
  return std::string(constant);
}

// Gives a test its own schema, one keychain on that schema and as many clients on it as it needs.
// The clients share the stored items, and what one writes another can see, so differences between
// them come from their prefix and settings alone.
class KeychainClientTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so items do not outlive the test. The "any" value is needed to
  // reach synchronizable items as well as local ones. The status is ignored because a test may
  // leave nothing to delete.
  void TearDown() override {
    keychain_.deleteItems(
        {{text(kc::kSecClass), text(kc::kSecClassGenericPassword)},
         {text(kc::kSecAttrSynchronizable), text(kc::kSecAttrSynchronizableAny)}});
  }

  // Clients are held by pointer so that the references handed out stay valid when the vector
  // grows; several tests keep up to four of them at once.
  KeychainClient& makeClient(std::string prefix = {}) {
    clients_.push_back(std::make_unique<KeychainClient>(std::move(prefix), keychain_));
    return *clients_.back();
  }

  // The item stored under an account, read straight from the keychain layer.
  kc::CopyMatchingResult item(const std::string& account) {
    // No prefix is added here, so callers pass the full account name. Asking for all matches
    // yields a list even for a single item, which lets a test see that a write left no duplicate.
    return keychain_.copyMatching(
        {{text(kc::kSecClass), text(kc::kSecClassGenericPassword)},
         {text(kc::kSecAttrAccount), account},
         {text(kc::kSecAttrSynchronizable), text(kc::kSecAttrSynchronizableAny)},
         {text(kc::kSecReturnAttributes), true},
         {text(kc::kSecReturnData), true},
         {text(kc::kSecMatchLimit), text(kc::kSecMatchLimitAll)}});
  }

  // Members are initialised in this order: the keychain is built from the schema name, so schema_
  // must stay first. The clients come last and are therefore destroyed before the keychain they
  // were given.
  const std::string schema_ = "org.pexamo.test." + uniqueName("client");
  const kc::Keychain keychain_{schema_};
  std::vector<std::unique_ptr<KeychainClient>> clients_;
};

TEST_F(KeychainClientTest, StoresTextsBytesAndBooleans) {
  KeychainClient& client = makeClient();
  EXPECT_TRUE(client.set("s3cret token", "text"));
  // The length is given because a plain literal would end at the nul: 4 characters, the nul and 3
  // more make 8.
  EXPECT_TRUE(client.set(std::string("with\0nul", 8), "nul text"));
  EXPECT_TRUE(client.set(Bytes{0, 1, 2, 0xFF}, "bytes"));
  EXPECT_TRUE(client.set(true, "yes"));
  EXPECT_TRUE(client.set(false, "no"));
  EXPECT_EQ(client.lastResultCode(), kc::noErr);

  EXPECT_EQ(client.getString("text"), "s3cret token");
  EXPECT_EQ(client.getString("nul text"), std::string("with\0nul", 8));
  EXPECT_EQ(client.getData("bytes"), (Bytes{0, 1, 2, 0xFF}));
  EXPECT_EQ(client.getBool("yes"), true);
  EXPECT_EQ(client.getBool("no"), false);
  // A boolean is stored as a single byte, 1 or 0, and a text as its plain bytes, so the data form
  // can read all of them.
  EXPECT_EQ(client.getData("yes"), Bytes{1});
  EXPECT_EQ(client.getData("no"), Bytes{0});
  EXPECT_EQ(client.getData("text"), bytesOf("s3cret token"));

  // A missing item and a failure both read as nullopt; lastResultCode is what tells them apart.
  EXPECT_EQ(client.getString("absent"), std::nullopt);
  EXPECT_EQ(client.lastResultCode(), kc::errSecItemNotFound);
}

TEST_F(KeychainClientTest, KeyPrefixIsPartOfTheAccountName) {
  KeychainClient& client = makeClient("app_");
  ASSERT_TRUE(client.set("value", "token"));
  const kc::CopyMatchingResult stored = item("app_token");
  ASSERT_EQ(stored.status, kc::noErr);
  const auto& items = std::get<std::vector<kc::Attributes>>(stored.result);
  ASSERT_EQ(items.size(), 1u);
  // The service attribute is present but empty; the prefix goes into the account and nowhere else.
  EXPECT_EQ(*kc::stringValue(items[0], kc::kSecAttrService), "");
  // The listing gives accounts as stored, prefix included, so its entries cannot be passed back to
  // a client that has a prefix.
  EXPECT_EQ(client.allKeys(), std::vector<std::string>{"app_token"});
  EXPECT_EQ(client.getString("token"), "value");
  // The prefix is added without looking at the key, so this asks for "app_app_token", which does
  // not exist. The client without a prefix below finds the item under its full name.
  EXPECT_EQ(client.getString("app_token"), std::nullopt);
  EXPECT_EQ(makeClient().getString("app_token"), "value");
}

TEST_F(KeychainClientTest, ASecondWriteReplacesTheFirst) {
  KeychainClient& client = makeClient();
  ASSERT_TRUE(client.set("first", "key"));
  // The different accessibility must not make this a second item: the account alone decides what
  // is replaced, and the new item carries the new accessibility.
  ASSERT_TRUE(client.set("second", "key", KeychainClientAccessOptions::accessibleAfterFirstUnlock));
  const kc::CopyMatchingResult stored = item("key");
  const auto& items = std::get<std::vector<kc::Attributes>>(stored.result);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(*kc::bytesValue(items[0], kc::kSecValueData), bytesOf("second"));
  EXPECT_EQ(*kc::stringValue(items[0], kc::kSecAttrAccessible),
            kc::kSecAttrAccessibleAfterFirstUnlock);
}

// Only the first byte counts, and it must be the number 1. The text "1" is byte 49 and so reads
// false, {1, 0xFF} reads true, and an empty value has no first byte and gives nullopt.
TEST_F(KeychainClientTest, BooleansAreTrueOnlyForAFirstByteOfOne) {
  KeychainClient& client = makeClient();
  const std::pair<Bytes, std::optional<bool>> cases[] = {
      {Bytes{1}, true},       {Bytes{0}, false},    {bytesOf("1"), false},   {Bytes{2}, false},
      {Bytes{1, 0xFF}, true}, {Bytes{0, 1}, false}, {Bytes{}, std::nullopt},
  };
  // The same key is used throughout, so each case also overwrites the one before it.
  for (const auto& [stored, expected] : cases) {
    ASSERT_TRUE(client.set(stored, "flag"));
    EXPECT_EQ(client.getBool("flag"), expected) << ::testing::PrintToString(stored);
  }
  ASSERT_TRUE(client.set("1", "flag"));
  EXPECT_EQ(client.getBool("flag"), false);
  EXPECT_EQ(client.getBool("absent"), std::nullopt);
}

TEST_F(KeychainClientTest, BytesThatAreNotUtf8ReadAsNoTextWithInvalidEncoding) {
  KeychainClient& client = makeClient();
  // Four ways to be malformed: bytes that occur nowhere in UTF-8, an overlong form of U+0000, the
  // surrogate U+D800, and a three-byte sequence cut off after two bytes.
  for (const Bytes& stored :
       {Bytes{0xFF, 0xFE}, Bytes{0xC0, 0x80}, Bytes{0xED, 0xA0, 0x80}, Bytes{'a', 0xE2, 0x82}}) {
    ASSERT_TRUE(client.set(stored, "bad"));
    EXPECT_EQ(client.getString("bad"), std::nullopt);
    EXPECT_EQ(client.lastResultCode(), kc::errSecInvalidEncoding);
    // Only the text form refuses the value; the stored item is intact and can still be read as
    // bytes.
    EXPECT_EQ(client.getData("bad"), stored);
  }
  // Writing such a "text" is refused before anything happens.
  ASSERT_TRUE(client.set("kept", "key"));
  // A write deletes the old item before it adds the new one, so a check made too late would lose
  // "kept". The unchanged record shows that no query was built at all.
  const auto recorded = client.lastQueryParameters();
  EXPECT_FALSE(client.set(std::string("\xFF\xFE"), "key"));
  EXPECT_EQ(client.lastQueryParameters(), recorded);
  EXPECT_EQ(client.getString("key"), "kept");
}

// The result is true only when something was removed, so the second delete of the same key returns
// false like the delete of an absent one.
TEST_F(KeychainClientTest, DeletingReportsWhetherAnItemWentAway) {
  KeychainClient& client = makeClient();
  EXPECT_FALSE(client.deleteItem("absent"));
  EXPECT_EQ(client.lastResultCode(), kc::errSecItemNotFound);
  ASSERT_TRUE(client.set("v", "present"));
  EXPECT_TRUE(client.deleteItem("present"));
  EXPECT_EQ(client.lastResultCode(), kc::noErr);
  EXPECT_EQ(client.getString("present"), std::nullopt);
  EXPECT_FALSE(client.deleteItem("present"));
}

TEST_F(KeychainClientTest, AFailedWriteLeavesNoValue) {
  KeychainClient& client = makeClient();
  // Set before the first write so that the old item is synchronizable as well, and the failing
  // write is a replacement of the same kind of item.
  client.setSynchronizable(true);
  ASSERT_TRUE(client.set("old", "key"));
  // A synchronizable item bound to this device cannot exist: the add fails
  // after the old item was deleted.
  EXPECT_FALSE(
      client.set("new", "key", KeychainClientAccessOptions::accessibleWhenUnlockedThisDeviceOnly));
  // Must be read before getString, which records a result code of its own.
  EXPECT_EQ(client.lastResultCode(), kc::errSecParam);
  EXPECT_EQ(client.getString("key"), std::nullopt);
  EXPECT_TRUE(client.allKeys().empty());
}

TEST_F(KeychainClientTest, RecordsEachQueryWithTheSecurityConstantsTexts) {
  KeychainClient& client = makeClient("app_");
  // Before the first operation there is no query, while the result code already reads as success.
  EXPECT_EQ(client.lastQueryParameters(), std::nullopt);
  EXPECT_EQ(client.lastResultCode(), kc::noErr);

  ASSERT_TRUE(client.set("v", "token"));
  // What is recorded after a write is the add, not the delete that goes before it. The access
  // group and the synchronizable flag are left out while unset.
  EXPECT_EQ(client.lastQueryParameters(),
            (QueryDictionary{{"kSecClass", "kSecClassGenericPassword"},
                             {"kSecAttrAccount", "app_token"},
                             {"kSecValueData", bytesOf("v")},
                             {"kSecAttrAccessible", "kSecAttrAccessibleWhenUnlocked"}}));

  client.setAccessGroup("team.group");
  client.setSynchronizable(true);
  // With both settings made, the add names the group and a definite true, since a new item has to
  // be one kind or the other. The lookups below use the "any" value instead, to match both kinds.
  ASSERT_TRUE(client.set("v", "token", KeychainClientAccessOptions::accessibleAfterFirstUnlock));
  EXPECT_EQ(client.lastQueryParameters(),
            (QueryDictionary{{"kSecClass", "kSecClassGenericPassword"},
                             {"kSecAttrAccount", "app_token"},
                             {"kSecValueData", bytesOf("v")},
                             {"kSecAttrAccessible", "kSecAttrAccessibleAfterFirstUnlock"},
                             {"kSecAttrAccessGroup", "team.group"},
                             {"kSecAttrSynchronizable", true}}));

  const QueryDictionary common{{"kSecClass", "kSecClassGenericPassword"},
                               {"kSecAttrAccessGroup", "team.group"},
                               {"kSecAttrSynchronizable", "kSecAttrSynchronizableAny"}};
  // Builds an expected query from the shared entries and those of one operation. The keys passed
  // in do not overlap with the common ones, so the merge has no conflict to settle.
  const auto with = [&](QueryDictionary extra) {
    QueryDictionary query = common;
    query.merge(extra);
    return query;
  };
  EXPECT_EQ(client.getString("token"), "v");
  EXPECT_EQ(client.lastQueryParameters(), with({{"kSecAttrAccount", "app_token"},
                                                {"kSecMatchLimit", "kSecMatchLimitOne"},
                                                {"kSecReturnData", true}}));
  // With true as second argument the query asks for a persistent reference in place of the data;
  // the rest stays as for a normal read.
  EXPECT_TRUE(client.getData("token", true).has_value());
  EXPECT_EQ(client.lastQueryParameters(), with({{"kSecAttrAccount", "app_token"},
                                                {"kSecMatchLimit", "kSecMatchLimitOne"},
                                                {"kSecReturnPersistentRef", true}}));
  // Listing keys leaves the record alone, so it still describes the read before it.
  const auto beforeListing = client.lastQueryParameters();
  EXPECT_EQ(client.allKeys(), std::vector<std::string>{"app_token"});
  EXPECT_EQ(client.lastQueryParameters(), beforeListing);
  EXPECT_TRUE(client.deleteItem("token"));
  EXPECT_EQ(client.lastQueryParameters(), with({{"kSecAttrAccount", "app_token"}}));
  // False because the only item was deleted just above. The query holds nothing but the common
  // entries: no account and no prefix narrow it down.
  EXPECT_FALSE(client.clear());
  EXPECT_EQ(client.lastQueryParameters(), common);
  EXPECT_EQ(client.lastResultCode(), kc::errSecItemNotFound);

  // The constants are the same texts.
  using namespace KeychainClientConstants;
  // The short names stand for the same strings that appear in the recorded dictionaries, so
  // callers can use them as lookup keys.
  EXPECT_EQ(klass, "kSecClass");
  EXPECT_EQ(returnReference, "kSecReturnPersistentRef");
  EXPECT_EQ(secMatchLimitAll, "kSecMatchLimitAll");
  EXPECT_EQ(value(KeychainClientAccessOptions::accessibleWhenPasscodeSetThisDeviceOnly),
            "kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly");
}

// All four clients work on one keychain with no prefix, so what each one sees depends only on its
// group and its synchronizable setting.
TEST_F(KeychainClientTest, AccessGroupsAndSynchronizableSelectItems) {
  KeychainClient& plain = makeClient();
  KeychainClient& grouped = makeClient();
  grouped.setAccessGroup("group.a");
  KeychainClient& otherGroup = makeClient();
  otherGroup.setAccessGroup("group.b");
  KeychainClient& synced = makeClient();
  synced.setSynchronizable(true);

  ASSERT_TRUE(plain.set("p", "plain"));
  ASSERT_TRUE(grouped.set("a", "grouped"));
  ASSERT_TRUE(synced.set("s", "synced"));

  // Without a group a query reaches every group; with one, only that group.
  // Without synchronizable only local items match; with it, both kinds.
  EXPECT_EQ(plain.allKeys(), (std::vector<std::string>{"plain", "grouped"}));
  EXPECT_EQ(grouped.allKeys(), std::vector<std::string>{"grouped"});
  EXPECT_EQ(otherGroup.allKeys(), std::vector<std::string>{});
  EXPECT_EQ(synced.allKeys(), (std::vector<std::string>{"plain", "grouped", "synced"}));
  EXPECT_EQ(plain.getString("synced"), std::nullopt);
  EXPECT_EQ(synced.getString("synced"), "s");
  EXPECT_EQ(otherGroup.getString("grouped"), std::nullopt);
  EXPECT_EQ(plain.getString("grouped"), "a");

  // clear() keeps to the client's group. Nothing is in group.b, so this returns false and harms no
  // other item; clearing group.a then takes "grouped" alone.
  EXPECT_FALSE(otherGroup.clear());
  EXPECT_TRUE(grouped.clear());
  EXPECT_EQ(synced.allKeys(), (std::vector<std::string>{"plain", "synced"}));
}

// The prefix does not limit clear(): the client with "a_" also removes b_key and b_other. The
// neighbours hold the same account name, so only the schema can keep them apart.
TEST_F(KeychainClientTest, ClearRemovesEveryItemOfTheSchemaAndNothingElse) {
  KeychainClient& first = makeClient("a_");
  KeychainClient& second = makeClient("b_");
  ASSERT_TRUE(first.set("1", "key"));
  ASSERT_TRUE(second.set("2", "key"));
  ASSERT_TRUE(second.set("3", "other"));

  // Neighbours: the client's real schema, another schema of ours, another
  // application's schema, and an item with no schema at all.
  const std::string account = uniqueName("neighbour");
  // Without a keychain argument the client works on its real schema, which TearDown does not
  // cover. The account is therefore unique to this test, and the item is deleted by hand below.
  KeychainClient real;
  ASSERT_TRUE(real.set("real", account));
  // This name begins with our own schema's name, so a match on the beginning of the name would
  // wrongly take its item too.
  const kc::Keychain otherSchema(schema_ + ".other");
  ASSERT_EQ(otherSchema.add({{text(kc::kSecClass), text(kc::kSecClassGenericPassword)},
                             {text(kc::kSecAttrAccount), account},
                             {text(kc::kSecValueData), bytesOf("other")}}),
            kc::noErr);
  // (The markers keep secret-tool's store, which replaces every item whose
  // attributes include the given ones, from replacing our own items or the
  // other foreign item.)
  const std::vector<std::vector<std::string>> foreign = {
      {"xdg:schema", "org.example.Secrets", "class", "generic-password", "account", account,
       "marker", "foreign-with-schema"},
      {"class", "generic-password", "account", account, "marker", "foreign-without-schema"},
  };
  for (const auto& attributes : foreign) {
    std::vector<std::string> argv{"secret-tool", "store", "--label=neighbour"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    // The second argument is the secret's text, which secret-tool store reads from standard input.
    ASSERT_TRUE(runChild(argv, "theirs").succeeded());
  }

  EXPECT_TRUE(first.clear());
  EXPECT_TRUE(first.allKeys().empty());
  EXPECT_EQ(second.getString("other"), std::nullopt);

  EXPECT_EQ(real.getString(account), "real");
  EXPECT_TRUE(real.deleteItem(account));
  // Without a match limit, and with only the data asked for, the result is the bare bytes and not
  // a list of attributes as in item().
  EXPECT_EQ(
      std::get<Bytes>(otherSchema
                          .copyMatching({{text(kc::kSecClass), text(kc::kSecClassGenericPassword)},
                                         {text(kc::kSecAttrAccount), account},
                                         {text(kc::kSecReturnData), true}})
                          .result),
      bytesOf("other"));
  // Lies outside schema_, so TearDown would leave it behind.
  otherSchema.deleteItems({{text(kc::kSecClass), text(kc::kSecClassGenericPassword)}});
  for (const auto& attributes : foreign) {
    std::vector<std::string> argv{"secret-tool", "lookup"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    // The lookup names all the attributes, marker included, so each of the two foreign items is
    // found by itself. The second attribute value in the message tells which one failed.
    EXPECT_EQ(runChild(argv).out, "theirs") << attributes[1];
  }
  // Removes the foreign items once they have been checked; no result is tested, as this is only
  // cleanup.
  for (const auto& attributes : foreign) {
    std::vector<std::string> argv{"secret-tool", "clear"};
    argv.insert(argv.end(), attributes.begin(), attributes.end());
    runChild(argv);
  }
}

TEST_F(KeychainClientTest, PersistentReferencesFindTheItem) {
  KeychainClient& client = makeClient();
  ASSERT_TRUE(client.set("v", "key"));
  const std::optional<Bytes> reference = client.getData("key", true);
  ASSERT_TRUE(reference.has_value());
  // A reference is an identifier and must not be the secret itself.
  EXPECT_NE(reference, bytesOf("v"));
  // The reference stands in for the account, which is not given here, so a match shows that it
  // identifies the item alone.
  const auto found =
      keychain_.copyMatching({{text(kc::kSecClass), text(kc::kSecClassGenericPassword)},
                              {text(kc::kSecValuePersistentRef), *reference},
                              {text(kc::kSecReturnData), true}});
  ASSERT_EQ(found.status, kc::noErr);
  EXPECT_EQ(std::get<Bytes>(found.result), bytesOf("v"));
}

TEST_F(KeychainClientTest, OperationsWaitForAHolderOfTheLock) {
  KeychainClient& client = makeClient();
  ASSERT_TRUE(client.set("v", "held"));
  std::atomic<bool> written{false};
  // Declared outside the block because a jthread joins when destroyed. Declared after the lock
  // guard inside it, the writer would be joined while the lock is still held, and both would wait
  // forever.
  std::jthread writer;
  {
    const std::lock_guard hold(client.lock());
    // Started with the lock already held, so set() has to wait for the block to end. The flag is
    // raised only after set() has returned.
    writer = std::jthread([&] {
      EXPECT_TRUE(client.set("w", "other"));
      written = true;
    });
    // Inside the hold, deleting goes through deleteWithoutLock, and the
    // writer cannot have started its own work meanwhile.
    EXPECT_TRUE(client.deleteWithoutLock("held"));
    EXPECT_FALSE(written.load());
  }
  // Joined after the lock is released and before the results are read; until then the write may
  // still be under way.
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(client.allKeys(), std::vector<std::string>{"other"});
}

// Six threads write and read three rounds through one client. A key belongs to a single thread, so
// each read must return the value that thread has just written, whatever the others do. The
// last-state getters are called as well, to exercise them alongside the writes.
TEST_F(KeychainClientTest, ManyThreadsShareOneClient) {
  KeychainClient& client = makeClient("t_");
  std::vector<std::jthread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&client, i] {
      const std::string key = "key" + std::to_string(i);
      for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(client.set(std::to_string(round), key));
        EXPECT_EQ(client.getString(key), std::to_string(round));
        (void)client.lastResultCode();
        (void)client.lastQueryParameters();
      }
    });
  }
  // Destroying the jthreads joins them, so the listing below sees all the writes finished.
  threads.clear();
  EXPECT_EQ(client.allKeys().size(), 6u);
}

// The convenience forms go through the data forms' table entries.
class RecordingClient final : public KeychainClient {
 public:
  using KeychainClient::KeychainClient;
  using KeychainClient::set;
  bool set(const Bytes& value, const std::string& key,
           std::optional<KeychainClientAccessOptions>) override {
    written.emplace_back(key, value);
    return true;
  }
  std::optional<Bytes> getData(const std::string&, bool) override { return Bytes{1, 2}; }
  std::vector<std::pair<std::string, Bytes>> written;
};

TEST_F(KeychainClientTest, ConvenienceFormsUseTheOverriddenDataForms) {
  RecordingClient client("p_", keychain_);
  EXPECT_TRUE(client.set("hi", "text"));
  EXPECT_TRUE(client.set(true, "flag"));
  // The data form receives the key as the caller gave it, without "p_", so the prefix is not the
  // convenience forms' work. They only turn the value into bytes.
  EXPECT_EQ(client.written, (std::vector<std::pair<std::string, Bytes>>{{"text", bytesOf("hi")},
                                                                        {"flag", Bytes{1}}}));
  // The fixed bytes {1, 2} read as true because the first is 1, and as a two-character text
  // because both are valid UTF-8.
  EXPECT_EQ(client.getBool("any"), true);
  EXPECT_EQ(client.getString("any"), std::string("\x01\x02"));
  EXPECT_TRUE(client.allKeys().empty());  // nothing reached the keychain
}

// The client's own schema, as secret-tool sees it.
TEST(KeychainClientSecretTool, ItemsAreSharedWithSecretTool) {
  KeychainClient client("app_");
  const std::string key = uniqueName("token");
  ASSERT_TRUE(client.set("from the client", key,
                         KeychainClientAccessOptions::accessibleWhenUnlockedThisDeviceOnly));
  const auto lookup = runChild({"secret-tool", "lookup", "xdg:schema", "org.pexamo.KeychainClient",
                                "class", "generic-password", "account", "app_" + key, "accessible",
                                "when-unlocked-this-device-only"});
  EXPECT_EQ(lookup.out, "from the client") << lookup.err;
  EXPECT_TRUE(client.deleteItem(key));

  const std::string stored = uniqueName("stored");
  // No "accessible" attribute is given, and the client must find the item all the same, since its
  // reads do not ask for one.
  ASSERT_TRUE(runChild({"secret-tool", "store", "--label=by hand", "xdg:schema",
                        "org.pexamo.KeychainClient", "class", "generic-password", "account",
                        "app_" + stored},
                       "from secret-tool")
                  .succeeded());
  EXPECT_EQ(client.getString(stored), "from secret-tool");
  EXPECT_TRUE(client.deleteItem(stored));
}

// Runs in two roles. The parent finds the mode variable unset and starts this same test in a child
// process whose bus address leads nowhere; the child makes the calls and the parent only checks
// that it passed. The parent's own environment stays as it was for other tests.
TEST(KeychainClientUnavailable, EveryCallFailsQuicklyWithoutABus) {
  if (std::getenv(keychain_test::kChildModeVariable) == nullptr) {
    const auto child =
        runChild({keychain_test::selfExecutable(),
                  "--gtest_filter=KeychainClientUnavailable.EveryCallFailsQuicklyWithoutABus"},
                 {},
                 {{{keychain_test::kChildModeVariable, "NoBus"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pexamo-no-bus"}}});
    EXPECT_TRUE(child.succeeded()) << child.out << child.err;
    return;
  }
  KeychainClient client;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.set("v", "key"));
  // The code for a service out of reach differs from "not found", although getString returns
  // nullopt in both cases.
  EXPECT_EQ(client.lastResultCode(), kc::errSecNotAvailable);
  EXPECT_EQ(client.getString("key"), std::nullopt);
  EXPECT_EQ(client.lastResultCode(), kc::errSecNotAvailable);
  EXPECT_EQ(client.getBool("key"), std::nullopt);
  EXPECT_FALSE(client.deleteItem("key"));
  EXPECT_EQ(client.lastResultCode(), kc::errSecNotAvailable);
  EXPECT_FALSE(client.clear());
  EXPECT_TRUE(client.allKeys().empty());
  // Six operations are timed (set, getString, getBool, deleteItem, clear and allKeys) at two
  // seconds apiece, so together they must stay under 12 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2) * 6);
}

}  // namespace
}  // namespace keychain
