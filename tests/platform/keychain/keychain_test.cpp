// The keychain layer against a real Secret Service (gnome-keyring, started by
// ./test on a private session bus). Every test works in a schema of its own, so
// tests running in parallel never see each other's items.
#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/platform/keychain/support/child_process.h"

namespace platform::keychain {
namespace {

using keychain_test::runChild;

// Joins the suite name, the test name and the process id, so two tests differ by name and two runs
// of one test differ by process. Call it only while a test is running, since current_test_info()
// is null outside of one; the fixture does so while it is being constructed.
std::string testSchemaName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "org.pexamo.test." + std::string(info->test_suite_name()) + "." + info->name() + "." +
         std::to_string(::getpid());
}

Bytes bytesOf(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The class is set after the caller's entries are in place and replaces a class given there. A
// query for keys, or one that leaves the class out on purpose, therefore has to be built without
// this helper.
Query genericPassword(Query entries = {}) {
  entries[std::string(kSecClass)] = std::string(kSecClassGenericPassword);
  return entries;
}

// Gives each test a Keychain on its own schema, together with helpers that hide the query maps.
// The helpers hand back statuses or plain values and assert nothing, so a test can expect a
// refusal as easily as a success.
class KeychainTest : public ::testing::Test {
 protected:
  // Takes two calls because a query has to name one class. Both ask for any synchronizable state,
  // since a query without that entry matches local items only and would leave synced ones in the
  // keyring. The statuses are dropped: for a class the test didn't use, finding nothing is the
  // expected answer.
  void TearDown() override {
    keychain_.deleteItems(genericPassword(
        {{std::string(kSecAttrSynchronizable), std::string(kSecAttrSynchronizableAny)}}));
    keychain_.deleteItems(
        {{std::string(kSecClass), std::string(kSecClassKey)},
         {std::string(kSecAttrSynchronizable), std::string(kSecAttrSynchronizableAny)}});
  }

  // The account and data arguments replace entries of the same name in extra. Everything else in
  // extra goes to add() as given, which lets a test vary one part of an item at a time.
  OSStatus addPassword(std::string account, std::string_view data, Query extra = {}) {
    extra[std::string(kSecAttrAccount)] = std::move(account);
    extra[std::string(kSecValueData)] = bytesOf(data);
    return keychain_.add(genericPassword(std::move(extra)));
  }

  // The accounts of every matching item, oldest first.
  std::vector<std::string> accounts(Query query) {
    // Attributes together with the All limit make the result a vector of attribute maps, even for
    // one match. The std::get below depends on that shape and would throw on another.
    query[std::string(kSecReturnAttributes)] = true;
    query[std::string(kSecMatchLimit)] = std::string(kSecMatchLimitAll);
    const CopyMatchingResult found = keychain_.copyMatching(genericPassword(std::move(query)));
    std::vector<std::string> names;
    // Any failed status gives an empty list, so an empty answer can mean that nothing matched or
    // that the query was refused.
    if (found.status != errSecSuccess) return names;
    for (const Attributes& item : std::get<std::vector<Attributes>>(found.result)) {
      // Dereferenced without a check, so each item found must report an account.
      names.push_back(*stringValue(item, kSecAttrAccount));
    }
    return names;
  }

  // Asks for data alone and sets no limit, so the result is a single Bytes and not a list. If
  // several items match, one is chosen. nullopt means that the call failed, which is different
  // from an item found with empty data.
  std::optional<Bytes> dataFor(const std::string& account) {
    const CopyMatchingResult found = keychain_.copyMatching(genericPassword(
        {{std::string(kSecAttrAccount), account}, {std::string(kSecReturnData), true}}));
    if (found.status != errSecSuccess) return std::nullopt;
    return std::get<Bytes>(found.result);
  }

  // Must stay above keychain_, which is constructed from it: members are initialised in the order
  // of their declaration.
  const std::string schema_ = testSchemaName();
  Keychain keychain_{schema_};
};

TEST_F(KeychainTest, StoresAnyBytesAndReadsThemBackUnchanged) {
  Bytes every(256);
  // Runs from 255 down to 0, so each byte value occurs once. That includes NUL and bytes that
  // aren't valid UTF-8, which storage as text would lose or refuse.
  for (int i = 0; i < 256; ++i) every[i] = static_cast<std::uint8_t>(255 - i);
  ASSERT_EQ(keychain_.add(genericPassword(
                {{std::string(kSecAttrAccount), "every"}, {std::string(kSecValueData), every}})),
            errSecSuccess);
  ASSERT_EQ(keychain_.add(genericPassword(
                {{std::string(kSecAttrAccount), "empty"}, {std::string(kSecValueData), Bytes{}}})),
            errSecSuccess);
  EXPECT_EQ(dataFor("every"), every);
  // An item with empty data has to be found, and must not look the same as an absent one.
  EXPECT_EQ(dataFor("empty"), Bytes{});
  EXPECT_EQ(dataFor("absent"), std::nullopt);
  EXPECT_EQ(keychain_
                .copyMatching(genericPassword({{std::string(kSecAttrAccount), "absent"},
                                               {std::string(kSecReturnData), true}}))
                .status,
            errSecItemNotFound);
}

TEST_F(KeychainTest, ResultsAreShapedByTheReturnKeysAndTheLimit) {
  ASSERT_EQ(addPassword("one", "first", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  ASSERT_EQ(addPassword("two", "second", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);

  struct Case {
    bool data, attributes, reference, all;
    // No return key gives 0. Data or a reference alone gives 1, a bare value. Attributes, or data
    // and reference together, need named entries and give 2. With the All limit, shapes 1 and 2
    // become the lists 3 and 4.
    std::size_t shape;  // index into CopyResult
  };
  const Case cases[] = {
      {false, false, false, false, 0}, {true, false, false, false, 1},
      {false, false, true, false, 1},  {false, true, false, false, 2},
      {true, false, true, false, 2},   {true, false, false, true, 3},
      {false, false, true, true, 3},   {true, true, true, true, 4},
  };
  for (const Case& c : cases) {
    Query query = genericPassword({{std::string(kSecAttrService), "svc"}});
    if (c.data) query[std::string(kSecReturnData)] = true;
    if (c.attributes) query[std::string(kSecReturnAttributes)] = true;
    if (c.reference) query[std::string(kSecReturnPersistentRef)] = true;
    // Two items match "svc", so the limit, and not the number of matches, has to decide between a
    // single result and a list.
    query[std::string(kSecMatchLimit)] = std::string(c.all ? kSecMatchLimitAll : kSecMatchLimitOne);
    const CopyMatchingResult found = keychain_.copyMatching(query);
    ASSERT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.result.index(), c.shape)
        << "data " << c.data << " attributes " << c.attributes << " ref " << c.reference;
  }

  // Everything at once: the oldest item first, with its attributes as set.
  const CopyMatchingResult all = keychain_.copyMatching(
      genericPassword({{std::string(kSecAttrService), "svc"},
                       {std::string(kSecReturnData), true},
                       {std::string(kSecReturnAttributes), true},
                       {std::string(kSecReturnPersistentRef), true},
                       {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}}));
  // Refers into all, which therefore has to stay alive and unchanged while items is in use.
  const auto& items = std::get<std::vector<Attributes>>(all.result);
  ASSERT_EQ(items.size(), 2u);
  const Attributes& first = items[0];
  EXPECT_EQ(*stringValue(first, kSecClass), kSecClassGenericPassword);
  EXPECT_EQ(*stringValue(first, kSecAttrAccount), "one");
  EXPECT_EQ(*stringValue(first, kSecAttrService), "svc");
  // The values from here on that the test didn't set are defaults: an empty access group, not
  // synchronizable, readable when unlocked, and a label put together from the service and the
  // account.
  EXPECT_EQ(*stringValue(first, kSecAttrAccessGroup), "");
  EXPECT_EQ(boolValue(first, kSecAttrSynchronizable), false);
  EXPECT_EQ(*stringValue(first, kSecAttrAccessible), kSecAttrAccessibleWhenUnlocked);
  EXPECT_EQ(*bytesValue(first, kSecValueData), bytesOf("first"));
  EXPECT_EQ(*stringValue(first, kSecAttrLabel), "svc / one");
  const auto created = dateValue(first, kSecAttrCreationDate);
  ASSERT_TRUE(created.has_value());
  // An hour of tolerance doesn't depend on the exact moment of the add, yet still catches a wrong
  // unit or a wrong epoch.
  EXPECT_LT(std::chrono::abs(*created - std::chrono::system_clock::now()), std::chrono::hours(1));
  EXPECT_EQ(*stringValue(items[1], kSecAttrAccount), "two");
  // Both items share their service, so the references have to tell them apart by more than the
  // attributes searched for.
  EXPECT_NE(*bytesValue(items[0], kSecValuePersistentRef),
            *bytesValue(items[1], kSecValuePersistentRef));
}

TEST_F(KeychainTest, AddRefusesASecondItemWithTheSameUniqueKey) {
  // Together with the account and the synchronizable flag, these two entries make up the unique
  // key of a generic password, as the steps below show one by one.
  const Query base{{std::string(kSecAttrService), "svc"},
                   {std::string(kSecAttrAccessGroup), "group"}};
  ASSERT_EQ(addPassword("a", "1", base), errSecSuccess);
  EXPECT_EQ(addPassword("a", "2", base), errSecDuplicateItem);
  // The accessibility and the label are not part of the key.
  Query other = base;
  other[std::string(kSecAttrAccessible)] = std::string(kSecAttrAccessibleAfterFirstUnlock);
  other[std::string(kSecAttrLabel)] = "another label";
  EXPECT_EQ(addPassword("a", "3", other), errSecDuplicateItem);

  // Any one part of the key that differs makes another item.
  const std::pair<std::string_view, QueryValue> variations[] = {
      {kSecAttrService, std::string("other service")},
      {kSecAttrAccessGroup, std::string("other group")},
      {kSecAttrSynchronizable, true},
  };
  // Each round changes one entry of base and keeps account "a", so a success shows that this entry
  // belongs to the key.
  for (const auto& [key, value] : variations) {
    Query varied = base;
    varied[std::string(key)] = value;
    EXPECT_EQ(addPassword("a", "4", varied), errSecSuccess) << key;
  }
  EXPECT_EQ(addPassword("b", "5", base), errSecSuccess);
  // The first item, three variations and account "b" make 5. The two refused adds must not have
  // left anything behind. The count needs any synchronizable state, or the synced variation would
  // be missing.
  EXPECT_EQ(
      accounts({{std::string(kSecAttrSynchronizable), std::string(kSecAttrSynchronizableAny)}})
          .size(),
      5u);
  // Several local items now have account "a". The oldest is returned, and its data is still "1",
  // so the refused adds didn't overwrite it.
  EXPECT_EQ(dataFor("a"), bytesOf("1"));
}

TEST_F(KeychainTest, QueriesMatchNamedAttributesAndOnlyLocalItemsByDefault) {
  ASSERT_EQ(addPassword("local", "1"), errSecSuccess);
  ASSERT_EQ(addPassword("synced", "2", {{std::string(kSecAttrSynchronizable), true}}),
            errSecSuccess);
  ASSERT_EQ(addPassword("grouped", "3", {{std::string(kSecAttrAccessGroup), "team.shared"}}),
            errSecSuccess);
  ASSERT_EQ(addPassword("served", "4", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);

  using Names = std::vector<std::string>;
  const std::string any(kSecAttrSynchronizableAny);
  // Leaving out the synchronizable entry has the same effect as setting it to false: "synced" is
  // missing although nothing in the query mentions it.
  EXPECT_EQ(accounts({}), (Names{"local", "grouped", "served"}));
  EXPECT_EQ(accounts({{std::string(kSecAttrSynchronizable), true}}), Names{"synced"});
  EXPECT_EQ(accounts({{std::string(kSecAttrSynchronizable), false}}),
            (Names{"local", "grouped", "served"}));
  EXPECT_EQ(accounts({{std::string(kSecAttrSynchronizable), any}}),
            (Names{"local", "synced", "grouped", "served"}));
  EXPECT_EQ(accounts({{std::string(kSecAttrAccessGroup), "team.shared"}}), Names{"grouped"});
  // An empty access group is a condition of its own and matches the items without a group. Leaving
  // the entry out matches items of any group, as the first query shows.
  EXPECT_EQ(accounts({{std::string(kSecAttrAccessGroup), ""}}), (Names{"local", "served"}));
  EXPECT_EQ(accounts({{std::string(kSecAttrService), "svc"}}), Names{"served"});
  // The account exists, but the item is synced, so the default restriction to local items hides it
  // even when it is asked for by name.
  EXPECT_EQ(accounts({{std::string(kSecAttrAccount), "synced"}}), Names{});
  // This label wasn't set by the test. It is the one made from service and account, and it can be
  // searched like a label given by hand.
  EXPECT_EQ(accounts({{std::string(kSecAttrLabel), "svc / served"}}), Names{"served"});
}

TEST_F(KeychainTest, UpdateChangesEveryMatchAndKeepsKeysUnique) {
  ASSERT_EQ(addPassword("a", "old", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  ASSERT_EQ(addPassword("b", "old", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  ASSERT_EQ(addPassword("c", "keep"), errSecSuccess);

  // Two items match and both are changed. New data doesn't touch the unique key, so one update can
  // be applied to many items.
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrService), "svc"}}),
                             {{std::string(kSecValueData), bytesOf("new")}}),
            errSecSuccess);
  EXPECT_EQ(dataFor("a"), bytesOf("new"));
  EXPECT_EQ(dataFor("b"), bytesOf("new"));
  EXPECT_EQ(dataFor("c"), bytesOf("keep"));

  // Renaming onto an existing key, or two items onto one key, is refused.
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrAccount), "a"}}),
                             {{std::string(kSecAttrAccount), "b"}}),
            errSecDuplicateItem);
  // No item is called "z" yet, so the clash is purely between the two matches. The check has to
  // compare the updated items with each other as well as with those already stored. The next call
  // still finds account "a", so a refused update renames nothing.
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrService), "svc"}}),
                             {{std::string(kSecAttrAccount), "z"}}),
            errSecDuplicateItem);
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrAccount), "a"}}),
                             {{std::string(kSecAttrAccount), "renamed"},
                              {std::string(kSecAttrLabel), "renamed item"}}),
            errSecSuccess);
  EXPECT_EQ(accounts({{std::string(kSecAttrLabel), "renamed item"}}),
            std::vector<std::string>{"renamed"});
  // The rename changed the account and the label and left the data from the earlier update in
  // place.
  EXPECT_EQ(dataFor("renamed"), bytesOf("new"));

  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrAccount), "missing"}}),
                             {{std::string(kSecValueData), bytesOf("x")}}),
            errSecItemNotFound);
  // The class can't be changed by an update. Item "c" exists, so the answer is a bad parameter and
  // not a missing item.
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrAccount), "c"}}),
                             {{std::string(kSecClass), std::string(kSecClassKey)}}),
            errSecParam);
}

TEST_F(KeychainTest, DeleteRemovesEveryMatchAndReportsWhenNothingMatches) {
  ASSERT_EQ(addPassword("a", "1", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  ASSERT_EQ(addPassword("b", "2", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  ASSERT_EQ(addPassword("c", "3"), errSecSuccess);
  EXPECT_EQ(keychain_.deleteItems(genericPassword({{std::string(kSecAttrService), "svc"}})),
            errSecSuccess);
  EXPECT_EQ(accounts({}), std::vector<std::string>{"c"});
  // The same call now reports that nothing matched. A caller who just wants the items gone has to
  // accept this status as well as success.
  EXPECT_EQ(keychain_.deleteItems(genericPassword({{std::string(kSecAttrService), "svc"}})),
            errSecItemNotFound);
}

TEST_F(KeychainTest, PersistentReferencesNameOneItem) {
  ASSERT_EQ(addPassword("a", "1"), errSecSuccess);
  ASSERT_EQ(addPassword("b", "2"), errSecSuccess);
  const CopyMatchingResult reference = keychain_.copyMatching(genericPassword(
      {{std::string(kSecAttrAccount), "b"}, {std::string(kSecReturnPersistentRef), true}}));
  ASSERT_EQ(reference.status, errSecSuccess);
  const Bytes ref = std::get<Bytes>(reference.result);

  // The reference is handed back exactly as it was received, and it picks "b" without naming an
  // account or any other attribute.
  const CopyMatchingResult byReference = keychain_.copyMatching(genericPassword(
      {{std::string(kSecValuePersistentRef), ref}, {std::string(kSecReturnData), true}}));
  ASSERT_EQ(byReference.status, errSecSuccess);
  EXPECT_EQ(std::get<Bytes>(byReference.result), bytesOf("2"));
  EXPECT_EQ(keychain_.deleteItems(genericPassword({{std::string(kSecValuePersistentRef), ref}})),
            errSecSuccess);
  // Deleting by reference removed "b" alone, although the class in that query fits both items.
  EXPECT_EQ(accounts({}), std::vector<std::string>{"a"});
  // A reference into another schema finds nothing here.
  const Keychain other(schema_ + ".other");
  EXPECT_EQ(
      other.copyMatching(genericPassword({{std::string(kSecValuePersistentRef), ref}})).status,
      errSecItemNotFound);
}

TEST_F(KeychainTest, KeysAreUniqueByApplicationLabelNotByTag) {
  // Only the tag and the label differ between calls, so whether an add is accepted depends on
  // those two. The class is set here because genericPassword() would replace it.
  const auto key = [](std::string tag, Bytes label) {
    return Query{{std::string(kSecClass), std::string(kSecClassKey)},
                 {std::string(kSecAttrKeyType), std::string(kSecAttrKeyTypeECSECPrimeRandom)},
                 {std::string(kSecAttrKeyClass), std::string(kSecAttrKeyClassPrivate)},
                 {std::string(kSecAttrApplicationTag), std::move(tag)},
                 {std::string(kSecAttrApplicationLabel), std::move(label)},
                 {std::string(kSecValueData), Bytes{1, 2, 3}}};
  };
  EXPECT_EQ(keychain_.add(key("tag", {0xaa})), errSecSuccess);
  EXPECT_EQ(keychain_.add(key("tag", {0xbb})), errSecSuccess);
  // The first add used this tag and label. The second shared the tag but had another label and was
  // accepted, so the label is what has to be unique.
  EXPECT_EQ(keychain_.add(key("tag", {0xaa})), errSecDuplicateItem);

  const CopyMatchingResult found =
      keychain_.copyMatching({{std::string(kSecClass), std::string(kSecClassKey)},
                              {std::string(kSecAttrApplicationTag), "tag"},
                              {std::string(kSecAttrKeyClass), std::string(kSecAttrKeyClassPrivate)},
                              {std::string(kSecReturnAttributes), true},
                              {std::string(kSecMatchLimit), std::string(kSecMatchLimitAll)}});
  ASSERT_EQ(found.status, errSecSuccess);
  const auto& keys = std::get<std::vector<Attributes>>(found.result);
  ASSERT_EQ(keys.size(), 2u);
  // Results come oldest first, so the key with label 0xaa, added first, is at index 0.
  EXPECT_EQ(*bytesValue(keys[0], kSecAttrApplicationLabel), Bytes{0xaa});
  EXPECT_EQ(*stringValue(keys[0], kSecAttrKeyType), kSecAttrKeyTypeECSECPrimeRandom);
  // Generic passwords and keys never meet.
  EXPECT_EQ(accounts({}), std::vector<std::string>{});
}

TEST_F(KeychainTest, MalformedQueriesAreRefusedBeforeAnythingIsStored) {
  const std::string any(kSecAttrSynchronizableAny);
  // The rules broken, in order: no class; an unsupported class; an account that isn't text, isn't
  // UTF-8 or holds a NUL; data given as text; "any", which can be searched for but isn't a state
  // an item can have; an unknown accessibility; a synced item tied to this device; an attribute of
  // keys on a password; an unknown entry; and a return key in an add. The NUL case gives its
  // length of 10, or the text would end at "nul".
  const Query adds[] = {
      {{std::string(kSecAttrAccount), "no class"}},
      {{std::string(kSecClass), "kSecClassInternetPassword"}},
      genericPassword({{std::string(kSecAttrAccount), 42}}),
      genericPassword({{std::string(kSecAttrAccount), std::string("bad\xff utf-8")}}),
      genericPassword({{std::string(kSecAttrAccount), std::string("nul\0inside", 10)}}),
      genericPassword({{std::string(kSecValueData), "text, not bytes"}}),
      genericPassword({{std::string(kSecAttrSynchronizable), any}}),
      genericPassword({{std::string(kSecAttrAccessible), "kSecAttrAccessibleSometimes"}}),
      genericPassword({{std::string(kSecAttrSynchronizable), true},
                       {std::string(kSecAttrAccessible),
                        std::string(kSecAttrAccessibleWhenUnlockedThisDeviceOnly)}}),
      genericPassword({{std::string(kSecAttrApplicationTag), "keys only"}}),
      genericPassword({{"kSecAttrComment", "unknown key"}}),
      genericPassword({{std::string(kSecReturnData), true}}),
  };
  for (const Query& query : adds) EXPECT_EQ(keychain_.add(query), errSecParam);
  // Looks for any synchronizable state, so an item stored by the synced case above would show up
  // here too.
  EXPECT_EQ(accounts({{std::string(kSecAttrSynchronizable), any}}), std::vector<std::string>{});

  // The rules broken, in order: no class; an unknown limit; a return flag that isn't a bool; data
  // used as a search term; bytes that don't form a reference; and a synchronizable text other than
  // "any".
  const Query searches[] = {
      {{std::string(kSecReturnData), true}},
      genericPassword({{std::string(kSecMatchLimit), "kSecMatchLimitSome"}}),
      genericPassword({{std::string(kSecReturnData), "yes"}}),
      genericPassword({{std::string(kSecValueData), Bytes{1}}}),
      genericPassword({{std::string(kSecValuePersistentRef), Bytes{'n', 'o', 't'}}}),
      genericPassword({{std::string(kSecAttrSynchronizable), "sometimes"}}),
  };
  for (const Query& query : searches) EXPECT_EQ(keychain_.copyMatching(query).status, errSecParam);
  // Without a class the delete is refused; it doesn't fall back to matching items of every class.
  EXPECT_EQ(keychain_.deleteItems({{std::string(kSecAttrAccount), "x"}}), errSecParam);
  // The constructor refuses a schema name from elsewhere, as well as the test prefix's own
  // beginning with nothing after its last dot.
  EXPECT_THROW(Keychain("org.gnome.keyring.Note"), std::invalid_argument);
  EXPECT_THROW(Keychain("org.pexamo."), std::invalid_argument);
}

TEST_F(KeychainTest, ConcurrentAddsOfOneKeyLeaveExactlyOneItem) {
  constexpr int kThreads = 8;
  std::atomic<int> succeeded{0};
  std::atomic<int> duplicates{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop changes i while the threads are running.
    threads.emplace_back([&, i] {
      // Each thread offers different data under one account, so all eight compete for the same
      // unique key. Looking for a duplicate and storing the item must act as one step, or two
      // threads could both find the key free.
      const OSStatus same = addPassword("shared", std::to_string(i));
      (same == errSecSuccess ? succeeded : duplicates)++;
      // Accounts of their own don't clash, so contention on the keyring must not turn these adds
      // into failures.
      EXPECT_EQ(addPassword("own" + std::to_string(i), "x"), errSecSuccess);
    });
  }
  // Destroying a std::jthread joins it, so both counters are final before they are read below.
  threads.clear();
  EXPECT_EQ(succeeded.load(), 1);
  EXPECT_EQ(duplicates.load(), kThreads - 1);
  EXPECT_EQ(accounts({{std::string(kSecAttrAccount), "shared"}}).size(), 1u);
  // Eight accounts of their own and the shared one make 9.
  EXPECT_EQ(accounts({}).size(), kThreads + 1u);
}

// secret-tool as the user's own view of the keyring.
class SecretToolTest : public KeychainTest {
 protected:
  // Puts the program name in front, so callers list its arguments only. The input carries the
  // secret for "store"; the other commands here leave it empty.
  static keychain_test::ChildResult secretTool(std::vector<std::string> args,
                                               std::string_view input = {}) {
    args.insert(args.begin(), "secret-tool");
    return runChild(args, input);
  }
};

TEST_F(SecretToolTest, ItemsWeWriteAreFoundWithTheDocumentedAttributes) {
  ASSERT_EQ(addPassword("acct", "s3cret", {{std::string(kSecAttrService), "svc"}}), errSecSuccess);
  // Names the attributes in the spelling used in the keyring, such as "generic-password" and
  // "when-unlocked", not by the kSec constants. Other programs and items already stored depend on
  // this spelling: if it changed, existing items would no longer match.
  const auto lookup = secretTool({"lookup", "xdg:schema", schema_, "class", "generic-password",
                                  "service", "svc", "account", "acct", "access-group", "",
                                  "synchronizable", "false", "accessible", "when-unlocked"});
  ASSERT_TRUE(lookup.succeeded()) << lookup.err;
  // Compared as a whole, so the secret has to come back without an added newline or any encoding
  // around it.
  EXPECT_EQ(lookup.out, "s3cret");
  const auto search = secretTool({"search", "--all", "xdg:schema", schema_, "account", "acct"});
  ASSERT_TRUE(search.succeeded()) << search.err;
  EXPECT_NE(search.out.find("label = svc / acct"), std::string::npos) << search.out;
  // secret-tool prints the attributes on stderr.
  for (const char* line :
       {"attribute.class = generic-password", "attribute.service = svc", "attribute.account = acct",
        "attribute.access-group = \n", "attribute.synchronizable = false",
        "attribute.accessible = when-unlocked"}) {
    // The pattern for the access group ends in a newline, which proves that its value is empty.
    // The other patterns would also match a longer value.
    EXPECT_NE(search.err.find(line), std::string::npos) << line << "\n" << search.err;
  }
}

TEST_F(SecretToolTest, ItemsStoredUnderOurSchemaAreRead) {
  // Only the class and account: the other attributes read as their defaults.
  const auto store = secretTool({"store", "--label=stored by hand", "xdg:schema", schema_, "class",
                                 "generic-password", "account", "by-hand"},
                                "typed in");
  ASSERT_TRUE(store.succeeded()) << store.err;
  EXPECT_EQ(dataFor("by-hand"), bytesOf("typed in"));
  // The item has neither attribute, yet a search for empty values finds it, so a missing attribute
  // has to count as empty during the search and not just in the results.
  EXPECT_EQ(accounts({{std::string(kSecAttrService), ""}, {std::string(kSecAttrAccessGroup), ""}}),
            std::vector<std::string>{"by-hand"});
  // The duplicate check fills in the same defaults. The item stored by hand lacks a service, a
  // group and a synchronizable flag, but it still has the same unique key as this add.
  EXPECT_EQ(addPassword("by-hand", "again"), errSecDuplicateItem);
}

TEST_F(SecretToolTest, ItemsOutsideOurSchemaAreNeverReadChangedOrDeleted) {
  const std::string other = schema_ + ".other";
  // Three near misses: no schema, an unrelated schema, and our schema name with a suffix, which a
  // comparison by prefix would let through. The marker holds this test's schema name and keeps the
  // later lookups and clears away from items of other tests; the third entry is told apart by its
  // schema.
  const std::vector<std::vector<std::string>> foreign = {
      {"class", "generic-password", "account", "foreign", "marker", schema_},
      {"xdg:schema", "org.example.Other", "class", "generic-password", "account", "foreign",
       "marker", schema_},
      {"xdg:schema", other, "class", "generic-password", "account", "foreign"},
  };
  for (const auto& attributes : foreign) {
    std::vector<std::string> args{"store", "--label=foreign"};
    args.insert(args.end(), attributes.begin(), attributes.end());
    ASSERT_TRUE(secretTool(args, "theirs").succeeded());
  }
  ASSERT_EQ(addPassword("mine", "ours"), errSecSuccess);

  // The widest search the helper can make. The foreign items have a matching class, so the schema
  // is what has to keep them out.
  EXPECT_EQ(
      accounts({{std::string(kSecAttrSynchronizable), std::string(kSecAttrSynchronizableAny)}}),
      std::vector<std::string>{"mine"});
  // Three items in the keyring carry this account, but none of them under our schema, so there is
  // nothing to update.
  EXPECT_EQ(keychain_.update(genericPassword({{std::string(kSecAttrAccount), "foreign"}}),
                             {{std::string(kSecValueData), bytesOf("changed")}}),
            errSecItemNotFound);
  // Succeeds because "mine" matches. The loop after it checks that the foreign items outlived this
  // delete.
  EXPECT_EQ(keychain_.deleteItems(genericPassword(
                {{std::string(kSecAttrSynchronizable), std::string(kSecAttrSynchronizableAny)}})),
            errSecSuccess);
  for (const auto& attributes : foreign) {
    std::vector<std::string> args{"lookup"};
    args.insert(args.end(), attributes.begin(), attributes.end());
    // Each item is looked up by the attributes it was stored with, and its unchanged secret shows
    // that neither the update nor the delete reached it.
    EXPECT_EQ(secretTool(args).out, "theirs") << attributes[1];
  }
  // TearDown deletes through the keychain, which leaves foreign items alone, so they have to be
  // cleared here with the tool that stored them.
  for (const auto& attributes : foreign) {
    std::vector<std::string> args{"clear"};
    args.insert(args.end(), attributes.begin(), attributes.end());
    secretTool(args);
  }
}

}  // namespace
}  // namespace platform::keychain
