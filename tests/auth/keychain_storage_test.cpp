// The keychain storage against the Secret Service (gnome-keyring under
// ./test). Each test keeps its items in a schema of its own, so parallel tests
// never meet; secret-tool sees them by their plain attributes.
#include "auth/keychain_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "platform/coding/date.h"
#include "tests/auth/auth_test_support.h"
#include "tests/auth/keychain_fakes.h"
#include "tests/support/fixtures.h"

namespace varnel::auth {
namespace {

namespace kc = platform::keychain;
namespace coding = platform::coding;
// Not the session's own key: the service's tests look items up by service and
// account alone, and tests of other binaries run at the same time.
const std::string kKey = "varnel-test-key." + std::to_string(::getpid());

// Names the schema after the running test and the process, so two runs of the same binary stay
// apart as well. current_test_info() is null outside a running test, so this may only be called
// once a test has begun, as the fixture's member initialiser does.
std::string testSchemaName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "org.pexamo.test.auth." + std::string(info->name()) + "." + std::to_string(::getpid());
}

// Derives both strings from one letter: "b" gives the token "b" and the refresh token "r-b". The
// half second in 1000.5 makes a loss of fractions in the stored dates show up.
Session session(std::string token) {
  return {token, coding::dateFromSecondsSince2001(1000.5), "r-" + token,
          coding::dateFromSecondsSince2001(2000)};
}

// GoogleTest builds a new fixture for each test, so the schema, the recorded queries, the refusals
// and the directory all start afresh.
class KeychainStorageTest : public ::testing::Test {
 protected:
  // Cleans up through a keychain of its own, not through keychain_, so a refusal that a test left
  // switched on cannot keep its items alive. The query names only the class and so covers whatever
  // account or access group was used.
  void TearDown() override {
    kc::Keychain(schema_).deleteItems(
        {{std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)}});
  }

  // Storages made within one test share keychain_ and the directory: a later one sees the items of
  // an earlier one, and their queries land in a single list in call order.
  std::shared_ptr<KeychainStorage> make(std::optional<std::string> accessGroup = std::nullopt) {
    return std::make_shared<KeychainStorage>(dir_.path(), std::move(accessGroup), keychain_);
  }
  // A missing item is a success holding an empty optional, so callers must check both levels
  // before they use the session.
  platform::Result<std::optional<Session>> get(KeychainStorage& storage) {
    return test::awaitResult<std::optional<Session>>(
        [&](auto done) { storage.get<Session>(kKey, done); });
  }
  platform::Result<void> set(KeychainStorage& storage, const Session& value) {
    return test::awaitResult<void>([&](auto done) { storage.set(value, kKey, done); });
  }
  platform::Result<void> remove(KeychainStorage& storage) {
    return test::awaitResult<void>([&](auto done) { storage.removeValue(kKey, done); });
  }
  // The items of the test's schema, with their attributes and data.
  std::vector<kc::Attributes> items() const {
    // Reads past keychain_, so looking at the items adds nothing to the recorded queries. The
    // match limit asks for a list of matches, the form that std::get expects below.
    const auto found = kc::Keychain(schema_).copyMatching(
        {{std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)},
         {std::string(kc::kSecMatchLimit), std::string(kc::kSecMatchLimitAll)},
         {std::string(kc::kSecReturnAttributes), true},
         {std::string(kc::kSecReturnData), true}});
    // No match is also a status other than success, so an empty schema ends here.
    if (found.status != kc::errSecSuccess) return {};
    return std::get<std::vector<kc::Attributes>>(found.result);
  }

  // Must stay declared before keychain_, which is initialised from it.
  const std::string schema_ = testSchemaName();
  const std::shared_ptr<test::InterceptingKeychain> keychain_ =
      std::make_shared<test::InterceptingKeychain>(schema_);
  pexamo::test::TempDir dir_{"pexamo-auth-keychain"};
};

TEST_F(KeychainStorageTest, ValuesAreItemsOfTheServiceWithTheKeyAsAccount) {
  const auto storage = make();
  EXPECT_EQ(storage->description(), "VarnelAuth.KeychainStorage");
  const auto nothing = get(*storage);
  ASSERT_TRUE(nothing.isSuccess());
  EXPECT_FALSE(nothing.success()->has_value());

  ASSERT_TRUE(set(*storage, session("a")).isSuccess());
  ASSERT_TRUE(set(*storage, session("b")).isSuccess());  // updated in place
  const auto stored = items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*kc::stringValue(stored[0], kc::kSecAttrService), "varnel-auth");
  EXPECT_EQ(*kc::stringValue(stored[0], kc::kSecAttrAccount), kKey);
  // Refers into stored, which has to outlive it.
  const kc::Bytes& data = *kc::bytesValue(stored[0], kc::kSecValueData);
  const std::string json(data.begin(), data.end());
  EXPECT_EQ(json.find(' '), std::string::npos);  // compact
  // Comparing parsed values leaves key order and number spelling open: 2000 and 2000.0 are equal
  // here.
  EXPECT_EQ(nlohmann::json::parse(json),
            nlohmann::json::parse(R"({"t":"b","t_exp":1000.5,"r":"r-b","r_exp":2000})"));
  EXPECT_EQ(get(*storage).value(), session("b"));

  // secret-tool finds it by the plain attributes.
  const auto lookup = pexamo::test::runCommand(
      {"secret-tool", "lookup", "xdg:schema", schema_, "service", "varnel-auth", "account", kKey});
  ASSERT_EQ(lookup.exitCode, 0) << lookup.stderrText;
  EXPECT_EQ(nlohmann::json::parse(lookup.stdoutText)["t"], "b");

  // The lock object is made, never taken: its file does not appear.
  EXPECT_EQ(storage->distributedLock().fileURL(), dir_ / "varnel-auth.session-storage.lock");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

  ASSERT_TRUE(remove(*storage).isSuccess());
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(remove(*storage).isSuccess());  // removing what is not there succeeds
}

TEST_F(KeychainStorageTest, EveryQueryCarriesTheAccessGroupOnlyWhenOneIsSet) {
  // The order matters: the checks below expect the queries with the group in the first half of the
  // list.
  for (const std::optional<std::string>& group :
       {std::optional<std::string>("team.group"), std::optional<std::string>()}) {
    const auto storage = make(group);
    ASSERT_TRUE(set(*storage, session("a")).isSuccess());
    ASSERT_TRUE(get(*storage).isSuccess());
    ASSERT_TRUE(remove(*storage).isSuccess());
  }
  const auto queries = keychain_->queries();
  ASSERT_GE(queries.size(), 8u);
  // Splitting in the middle works because both rounds do the same work from the same start, the
  // first having removed its item. With eight queries, 0 to 3 must carry the group and 4 to 7 must
  // not.
  const std::size_t half = queries.size() / 2;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string* group = kc::stringValue(queries[i], kc::kSecAttrAccessGroup);
    if (i < half) {
      ASSERT_NE(group, nullptr) << i;
      EXPECT_EQ(*group, "team.group");
    } else {
      EXPECT_EQ(group, nullptr) << i;
    }
  }
}

TEST_F(KeychainStorageTest, AnItemThatIsNotTheTypeFailsToDecodeUntilReplaced) {
  // Planted directly under the service and account that the storage looks up. The bytes [1] are
  // valid JSON but an array, where a session is stored as an object, so it is the type that fails
  // and not the parsing.
  kc::Keychain(schema_).add(
      {{std::string(kc::kSecClass), std::string(kc::kSecClassGenericPassword)},
       {std::string(kc::kSecAttrService), "varnel-auth"},
       {std::string(kc::kSecAttrAccount), kKey},
       {std::string(kc::kSecValueData), kc::Bytes{'[', '1', ']'}}});
  const auto storage = make();
  const auto read = get(*storage);
  const auto* error = test::errorAs<KeychainStorage::Error>(read);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), KeychainStorage::Error::Kind::decodingError);
  // An item that cannot be decoded must not block writing: set replaces it without needing to read
  // a session from it first.
  ASSERT_TRUE(set(*storage, session("fresh")).isSuccess());
  EXPECT_EQ(get(*storage).value(), session("fresh"));
}

TEST_F(KeychainStorageTest, RefusedCallsAreKeychainErrorsWithTheStatus) {
  const auto storage = make();
  // The refusal covers both update and add, so set fails whichever of them it calls, and nothing
  // reaches the Secret Service.
  keychain_->refuseWrites(kc::errSecInteractionNotAllowed);
  const auto written = set(*storage, session("a"));
  ASSERT_NE(test::errorAs<KeychainStorage::Error>(written), nullptr);
  EXPECT_EQ(test::errorAs<KeychainStorage::Error>(written)->status(),
            kc::errSecInteractionNotAllowed);
  keychain_->refuseWrites(std::nullopt);
  // Puts a real item in place, so that the refused removal below has something to leave behind.
  ASSERT_TRUE(set(*storage, session("a")).isSuccess());
  keychain_->refuseDeletes(kc::errSecNotAvailable);
  const auto removed = remove(*storage);
  ASSERT_NE(test::errorAs<KeychainStorage::Error>(removed), nullptr);
  EXPECT_EQ(test::errorAs<KeychainStorage::Error>(removed)->status(), kc::errSecNotAvailable);
  // items() asks the Secret Service itself, which shows that the refused deletion took nothing
  // away.
  EXPECT_EQ(items().size(), 1u);
}

}  // namespace
}  // namespace varnel::auth
