// The aggregate of member storages: fallback writes, newest-wins reads with
// repair, and removals, over in-memory members that answer on their own
// queues and fail on request.
#include "auth/aggregate_storage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "auth/session.h"
#include "platform/coding/date.h"
#include "platform/coding/json_encoder.h"
#include "tests/auth/auth_test_support.h"
#include "tests/auth/memory_storage.h"

namespace varnel::auth {
namespace {

namespace coding = platform::coding;
using test::MemoryStorage;
const std::string kKey(kActiveSessionKey);

// The dates are fixed, so two sessions differ by their token alone. The refresh token follows from
// it: session("mine") carries "refresh-mine", which the conditional removal looks for.
Session session(std::string token) {
  return {token, coding::dateFromSecondsSince2001(1000), "refresh-" + token,
          coding::dateFromSecondsSince2001(2000)};
}

// Builds the dated wrapper the aggregate stores, with a date the test chooses. This lets a test
// plant entries of known age directly in a member.
AnyCodable entry(const Session& value, double secondsSince2001) {
  return AggregateStorage::makeEntry(AnyCodable::make(value),
                                     coding::dateFromSecondsSince2001(secondsSince2001));
}

// What a member holds, as JSON; null when nothing.
nlohmann::json held(const MemoryStorage& member) {
  const auto value = member.peek(kKey);
  // An entry encodes as an object with the session under "value", its token under "t", and the
  // date as seconds since 2001, so an entry made with 200 shows 200.
  return value ? coding::JSONEncoder().encodeJSON(*value) : nlohmann::json();
}

// The text comes back as the localized description, which lets a test tell which member an error
// came from.
platform::Error failure(const char* what) {
  return platform::Error::make("Test", 1, what);
}

// The order keychain, se, fs matters: writes try the members in it, and error lists and log lines
// follow it. Tests plant entries or failures in single members, then act through the aggregate.
class AggregateStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStorage> keychain_ = std::make_shared<MemoryStorage>("keychain");
  std::shared_ptr<MemoryStorage> se_ = std::make_shared<MemoryStorage>("se");
  std::shared_ptr<MemoryStorage> fs_ = std::make_shared<MemoryStorage>("fs");
  std::shared_ptr<AggregateStorage> aggregate_ = std::make_shared<AggregateStorage>(
      std::vector<std::shared_ptr<AsyncKeyValueStorage>>{keychain_, se_, fs_});

  platform::Result<std::optional<Session>> get() {
    return test::awaitResult<std::optional<Session>>(
        [&](auto done) { aggregate_->get<Session>(kKey, std::move(done)); });
  }
  platform::Result<void> set(const Session& value) {
    return test::awaitResult<void>([&](auto done) { aggregate_->set(value, kKey, done); });
  }
  // Storing an empty optional is the removal path here; removeValue is exercised directly in the
  // test without members.
  platform::Result<void> remove() {
    return test::awaitResult<void>(
        [&](auto done) { aggregate_->store<Session>(std::nullopt, kKey, done); });
  }
};

TEST_F(AggregateStorageTest, WithoutMembersNothingCanBeReadOrWritten) {
  const auto empty =
      std::make_shared<AggregateStorage>(std::vector<std::shared_ptr<AsyncKeyValueStorage>>{});
  const auto read = test::awaitResult<std::optional<Session>>(
      [&](auto done) { empty->get<Session>(kKey, done); });
  const auto written =
      test::awaitResult<void>([&](auto done) { empty->set(session("a"), kKey, done); });
  const auto removed = test::awaitResult<void>([&](auto done) { empty->removeValue(kKey, done); });
  using Kind = AggregateStorage::Error::Kind;
  // errorAs gives nullptr for a success or for another error type, so it is checked before the
  // result is dereferenced.
  ASSERT_NE(test::errorAs<AggregateStorage::Error>(read), nullptr);
  EXPECT_EQ(test::errorAs<AggregateStorage::Error>(read)->kind(), Kind::noStorageAvailable);
  EXPECT_EQ(test::errorAs<AggregateStorage::Error>(written)->kind(), Kind::noStorageAvailable);
  ASSERT_NE(test::errorAs<AggregateStorage::Error>(removed), nullptr);
  // A removal without members ends in a different kind from the read and the write: the one also
  // used when every member fails to remove, here with an empty error list.
  EXPECT_EQ(test::errorAs<AggregateStorage::Error>(removed)->kind(),
            Kind::allStoragesFailedToGetValue);
  EXPECT_TRUE(test::errorAs<AggregateStorage::Error>(removed)->errors().empty());
}

TEST_F(AggregateStorageTest, AWriteGoesToTheFirstMemberThatAcceptsIt) {
  keychain_->failSets(failure("refused"));
  ::testing::internal::CaptureStdout();
  // Taken before the write, so the entry's date cannot be earlier. The 0.001 seconds below allow
  // for rounding in the conversion to a double.
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(set(session("a")).isSuccess());
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(held(*keychain_).is_null());
  EXPECT_EQ(held(*se_)["value"]["t"], "a");
  EXPECT_GE(held(*se_)["date"].get<double>(), coding::secondsSince2001(before) - 0.001);
  EXPECT_TRUE(held(*fs_).is_null());  // members after the accepting one are not written
  // The whole output is compared, so an extra line fails too. One refusal gives two lines: the
  // failure of the keychain, then the announcement of the next member. The second line has two
  // spaces after the colon.
  EXPECT_EQ(log,
            "Storage: Fail to set value to Memory.keychain: " + failure("refused").description() +
                "\nStorage:  Will try set value to Memory.se\n");
}

TEST_F(AggregateStorageTest, AWriteThatNoMemberAcceptsListsTheirErrorsInOrder) {
  keychain_->failSets(failure("one"));
  se_->failSets(failure("two"));
  fs_->failSets(failure("three"));
  ::testing::internal::CaptureStdout();
  const auto result = set(session("a"));
  ::testing::internal::GetCapturedStdout();
  const auto* error = test::errorAs<AggregateStorage::Error>(result);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), AggregateStorage::Error::Kind::allStoragesFailedToSetValue);
  // One error for each member, in member order: index 0 is the keychain's and index 2 is that of
  // fs.
  ASSERT_EQ(error->errors().size(), 3u);
  EXPECT_EQ(error->errors()[0].localizedDescription(), "one");
  EXPECT_EQ(error->errors()[2].localizedDescription(), "three");
}

TEST_F(AggregateStorageTest, TheNewestEntryWinsAndIsCopiedBackIntoOlderCopies) {
  // The keychain comes first but its date of 100 loses to 200 in fs, so age decides and not
  // position. The repair then replaces the keychain's copy.
  keychain_->put(kKey, entry(session("old"), 100));
  fs_->put(kKey, entry(session("new"), 200));  // "se" holds nothing
  const auto result = get();
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.success()->value().sessionToken, "new");
  EXPECT_EQ(held(*keychain_)["value"]["t"], "new");
  EXPECT_EQ(held(*keychain_)["date"], 200);  // the entry keeps its date
  EXPECT_TRUE(held(*se_).is_null());         // members that held nothing are not written
  EXPECT_EQ(held(*fs_)["value"]["t"], "new");
}

TEST_F(AggregateStorageTest, AnswersOfNothingCountAsTheDistantPast) {
  // The keychain answers with nothing, which ranks below even a date of 50, so it receives the
  // copy. The member after the winner stays empty.
  se_->put(kKey, entry(session("only"), 50));
  const auto result = get();
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.success()->value().sessionToken, "only");
  // The winner moves up to the first member that accepts it.
  EXPECT_EQ(held(*keychain_)["value"]["t"], "only");
  EXPECT_EQ(held(*fs_), nlohmann::json());

  // Nothing anywhere: nothing, and nothing written.
  const auto empty = std::make_shared<MemoryStorage>("empty");
  // get() reads through aggregate_, so the fixture's member is replaced rather than a local
  // aggregate used.
  aggregate_ =
      std::make_shared<AggregateStorage>(std::vector<std::shared_ptr<AsyncKeyValueStorage>>{
          empty, std::make_shared<MemoryStorage>("e2")});
  const auto none = get();
  ASSERT_TRUE(none.isSuccess());
  EXPECT_FALSE(none.success()->has_value());
  // With no entry found there is nothing to copy back, so the write count has to stay at zero.
  EXPECT_EQ(empty->writes(), 0);
}

TEST_F(AggregateStorageTest, OneAnsweringMemberIsReportedAsItIsWhileTheOthersFailed) {
  keychain_->failGets(failure("locked"));
  se_->failGets(failure("undecryptable"));
  fs_->put(kKey, entry(session("fs"), 10));
  ::testing::internal::CaptureStdout();
  const auto result = get();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.success()->value().sessionToken, "fs");
  // A member that failed is not repaired from the one that answered, since its content is unknown.
  // Planting an entry with put() does not count as a write, so the sum is zero.
  EXPECT_EQ(keychain_->writes() + se_->writes() + fs_->writes(), 0);
  EXPECT_EQ(log,
            "Storage: Fail to get value from Memory.keychain: " + failure("locked").description() +
                "\nStorage: Fail to get value from Memory.se: " +
                failure("undecryptable").description() + "\n");

  // The other two members keep failing from above, so now no member answers. That is an error with
  // three entries, not an empty result.
  fs_->failGets(failure("gone"));
  ::testing::internal::CaptureStdout();
  const auto allFailed = get();
  ::testing::internal::GetCapturedStdout();
  const auto* error = test::errorAs<AggregateStorage::Error>(allFailed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), AggregateStorage::Error::Kind::allStoragesFailedToGetValue);
  EXPECT_EQ(error->errors().size(), 3u);
}

TEST_F(AggregateStorageTest, ARepairNeverOverwritesANewerEntryWrittenMeanwhile) {
  // The read sees dates 100 and 200 and picks "mid". By the time of the repair the keychain holds
  // 300, so the repair must compare with what is stored then, not with what was read, or it would
  // destroy the newer session.
  keychain_->put(kKey, entry(session("old"), 100));
  fs_->put(kKey, entry(session("mid"), 200));
  // Another process writes a newer session into the keychain just after our
  // read of it.
  keychain_->afterNextRead(
      [](MemoryStorage& self) { self.put(kKey, entry(session("newest"), 300)); });
  const auto result = get();
  ASSERT_TRUE(result.isSuccess());
  EXPECT_EQ(result.success()->value().sessionToken, "mid");  // what the read saw
  EXPECT_EQ(held(*keychain_)["value"]["t"], "newest");
  EXPECT_EQ(held(*keychain_)["date"], 300);

  // An equal date is not rewritten either.
  const int writes = keychain_->writes();
  // Both members now hold the same entry with date 300. The write count is compared because a
  // needless rewrite would leave the content looking the same.
  fs_->put(kKey, entry(session("newest"), 300));
  ASSERT_TRUE(get().isSuccess());
  EXPECT_EQ(keychain_->writes(), writes);
}

TEST_F(AggregateStorageTest, ARemovalSucceedsOnlyWhenNoMemberFailed) {
  // The write lands in the keychain alone, so a copy is planted in fs by hand. The removal then
  // has two entries to clear, and se, which holds none, must not count as a failure.
  ASSERT_TRUE(set(session("a")).isSuccess());
  fs_->put(kKey, entry(session("a"), 1));
  ASSERT_TRUE(remove().isSuccess());
  EXPECT_TRUE(held(*keychain_).is_null());
  EXPECT_TRUE(held(*fs_).is_null());

  keychain_->put(kKey, entry(session("a"), 1));
  // Set on a member that holds nothing: its error alone makes the removal fail, though the
  // keychain's entry is gone afterwards.
  se_->failRemovals(failure("busy"));
  const auto partly = remove();
  const auto* error = test::errorAs<AggregateStorage::Error>(partly);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), AggregateStorage::Error::Kind::storagesFailedToRemoveValue);
  ASSERT_EQ(error->errors().size(), 1u);
  EXPECT_TRUE(held(*keychain_).is_null());  // the others were still removed

  // With se still failing from above, all three members now refuse. The kind changes from
  // storagesFailedToRemoveValue to allStoragesFailedToGetValue, so a caller can tell partial from
  // total failure.
  keychain_->failRemovals(failure("busy"));
  fs_->failRemovals(failure("busy"));
  const auto allFailed = remove();
  const auto* all = test::errorAs<AggregateStorage::Error>(allFailed);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->kind(), AggregateStorage::Error::Kind::allStoragesFailedToGetValue);
  EXPECT_EQ(all->errors().size(), 3u);
}

TEST_F(AggregateStorageTest, AConditionalRemovalRemovesOnlyApprovedEntries) {
  keychain_->put(kKey, entry(session("mine"), 1));
  se_->put(kKey, entry(session("theirs"), 2));
  // The condition is judged against each member's own entry, not against the newest one. The
  // keychain's "refresh-mine" is approved, while "refresh-theirs" in se is refused although its
  // date is later.
  const auto removed = test::awaitResult<bool>([&](auto done) {
    aggregate_->removeIf<Session>(
        kKey,
        [](const platform::Result<std::optional<Session>>& current) {
          // The order of the checks matters: a failed read or an empty member must be turned down
          // before the session is dereferenced. The empty fs takes this way out.
          return current.isSuccess() && current.success()->has_value() &&
                 (*current.success())->refreshToken == "refresh-mine";
        },
        done);
  });
  ASSERT_TRUE(removed.isSuccess());
  // True although one entry was kept: a single removal is enough for it.
  EXPECT_TRUE(*removed.success());
  EXPECT_TRUE(held(*keychain_).is_null());
  EXPECT_EQ(held(*se_)["value"]["t"], "theirs");
}

}  // namespace
}  // namespace varnel::auth
