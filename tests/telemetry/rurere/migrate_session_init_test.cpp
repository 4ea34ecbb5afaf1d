// Moving a session's init flag from an envelope about to be deleted onto the
// next stored envelope of the same session, with real files.
#include "telemetry/rurere/transport/migrate_session_init.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "telemetry/rurere/transport/serialization.h"
#include "tests/support/temp_dir.h"
#include "tests/telemetry/rurere/rurere_test_clock.h"

namespace rurere {
namespace {

using ByteData = std::vector<std::uint8_t>;

ByteData readFileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return ByteData((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class MigrateSessionInitTest : public ::testing::Test {
 protected:
  void store(const std::string& name, const RurereEnvelope& envelope) {
    const auto data = RurereSerialization::dataWithEnvelope(envelope);
    ASSERT_TRUE(data);
    std::ofstream file(dir_ / name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(data->data()),
               static_cast<std::streamsize>(data->size()));
  }
  std::shared_ptr<RurereEnvelope> load(const std::string& name) {
    return RurereSerialization::envelopeWithData(readFileBytes(dir_ / name));
  }
  static std::shared_ptr<RurereSession> sessionAt(const RurereEnvelope& envelope,
                                                  std::size_t index) {
    return RurereSerialization::sessionWithData(envelope.items().at(index)->data());
  }

  testing::ClockAndLog env_;
  pexamo::test::TempDir dir_{"rurere-migrate"};
  // The first update of the session (with init) and a later one (without).
  std::shared_ptr<RurereSession> first_ = RurereSession::initWithReleaseName("app@1", "did");
  std::shared_ptr<RurereSession> later_ = [this] {
    auto copy = first_->copy();
    copy->incrementErrors();
    return copy;
  }();
};

TEST_F(MigrateSessionInitTest, MovesTheFlagToTheFirstYoungerEnvelopeOfTheSession) {
  const auto other = RurereSession::initWithReleaseName("app@1", "did");
  other->incrementErrors();
  RurereEvent event(RurereEventLevel::error);
  const auto eventItem = RurereEnvelopeItem::initWithEvent(event);

  store("1-other.envelope", *RurereEnvelope::initWithSession(*other));
  const auto header = RurereEnvelopeHeader::initWithId(event.eventId);
  store("2-mixed.envelope",
        RurereEnvelope(header, {RurereEnvelopeItem::initWithSession(*other), eventItem,
                                RurereEnvelopeItem::initWithSession(*later_)}));
  store("3-same.envelope", *RurereEnvelope::initWithSession(*later_));
  {
    std::ofstream junk(dir_ / "0-junk.envelope");
    junk << "not an envelope";
  }
  const auto thirdBefore = readFileBytes(dir_ / "3-same.envelope");
  const auto otherBefore = readFileBytes(dir_ / "1-other.envelope");

  const auto deleted = RurereEnvelope::initWithSession(*first_);
  EXPECT_TRUE(RurereMigrateSessionInit::migrateSessionInit(
      deleted, dir_.path(),
      {"missing.envelope", "0-junk.envelope", "1-other.envelope", "2-mixed.envelope",
       "3-same.envelope"}));

  // Only the first envelope of the session was rewritten: its other items in
  // order, then the session, now with init; the other session's item is gone.
  const auto mixed = load("2-mixed.envelope");
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->header()->eventId(), event.eventId);
  ASSERT_EQ(mixed->items().size(), 2u);
  EXPECT_EQ(mixed->items()[0]->header()->type(), "event");
  EXPECT_EQ(mixed->items()[0]->data(), eventItem->data());
  const auto migrated = sessionAt(*mixed, 1);
  ASSERT_TRUE(migrated);
  EXPECT_EQ(migrated->sessionId(), first_->sessionId());
  EXPECT_EQ(migrated->flagInit(), true);
  EXPECT_EQ(migrated->sequence(), later_->sequence());
  EXPECT_EQ(migrated->errors(), 1u);

  EXPECT_EQ(readFileBytes(dir_ / "3-same.envelope"), thirdBefore);
  EXPECT_EQ(readFileBytes(dir_ / "1-other.envelope"), otherBefore);
  // No temporary file is left beside them.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    ++files;
  }
  EXPECT_EQ(files, 4u);
}

TEST_F(MigrateSessionInitTest, NothingMovesWithoutAFlagOrAMatch) {
  store("1.envelope", *RurereEnvelope::initWithSession(*later_));
  const auto before = readFileBytes(dir_ / "1.envelope");

  // The deleted envelope's session has no init flag.
  EXPECT_FALSE(RurereMigrateSessionInit::migrateSessionInit(
      RurereEnvelope::initWithSession(*later_), dir_.path(), {"1.envelope"}));
  // No younger envelope holds the session.
  const auto stranger = RurereSession::initWithReleaseName("app@1", "did");
  EXPECT_FALSE(RurereMigrateSessionInit::migrateSessionInit(
      RurereEnvelope::initWithSession(*stranger), dir_.path(), {"1.envelope"}));
  // No envelope at all, and an envelope without sessions.
  EXPECT_FALSE(RurereMigrateSessionInit::migrateSessionInit(nullptr, dir_.path(), {"1.envelope"}));
  RurereEvent event(RurereEventLevel::error);
  EXPECT_FALSE(RurereMigrateSessionInit::migrateSessionInit(RurereEnvelope::initWithEvent(event),
                                                            dir_.path(), {"1.envelope"}));
  EXPECT_EQ(readFileBytes(dir_ / "1.envelope"), before);
}

TEST_F(MigrateSessionInitTest, AFailedWriteIsLoggedAndLeavesTheFile) {
  // The target's folder is gone: the temporary file cannot be made.
  const auto envelope = RurereEnvelope::initWithSession(*later_);
  RurereMigrateSessionInit::storeSessionInit(*envelope, *first_,
                                             dir_ / "missing-dir" / "1.envelope");
  EXPECT_TRUE(env_.log->contains(
      "Could not migrate session init, because storing the updated envelope failed: "));
}

}  // namespace
}  // namespace rurere
