/*
 * Keeps a session's init flag from vanishing with a deleted envelope by passing it to a later one
 * on disk. The search runs from the doomed envelope's sessions, through the remaining files in
 * order, to the items of each decoded file, and stops at the first match. The matching envelope is
 * then rebuilt around the changed session, serialized and written over its own file.
 */
#include "telemetry/rurere/transport/migrate_session_init.h"

#include <limits>
#include <string_view>
#include <system_error>

#include "platform/system/file_io.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/store/envelope_files.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

// Gives null for items of another type, so callers test the result before using it; the type check
// also avoids decoding unrelated payloads.
std::shared_ptr<RurereSession> sessionOf(const RurereEnvelopeItem& item) {
  if (item.header()->type() != "session") return nullptr;
  return RurereSerialization::sessionWithData(item.data());
}

}  // namespace

bool RurereMigrateSessionInit::migrateSessionInit(
    const std::shared_ptr<const RurereEnvelope>& envelope,
    const std::filesystem::path& envelopesDirPath,
    const std::vector<std::string>& envelopeFilePaths) {
  if (!envelope) return false;
  for (const auto& item : envelope->items()) {
    const auto session = sessionOf(*item);
    // An absent init flag counts as false. If no remaining file holds the same session, the loop
    // goes on to the next item instead of giving up.
    if (session && session->flagInit().value_or(false) &&
        setInitFlagOnNextEnvelopeWithSameSessionId(*session, envelopesDirPath, envelopeFilePaths)) {
      return true;
    }
  }
  return false;
}

bool RurereMigrateSessionInit::setInitFlagOnNextEnvelopeWithSameSessionId(
    const RurereSession& session, const std::filesystem::path& envelopesDirPath,
    const std::vector<std::string>& envelopeFilePaths) {
  const auto sessionId = session.sessionId();
  for (const auto& name : envelopeFilePaths) {
    const auto path = envelopesDirPath / name;
    const auto text =
        platform::system::readWholeFile(path, std::numeric_limits<std::size_t>::max());
    // A file that cannot be read is skipped, as is one that does not decode below, so one bad file
    // does not end the search.
    if (!text) continue;
    const std::vector<std::uint8_t> data(text->begin(), text->end());
    const auto envelope = RurereSerialization::envelopeWithData(data);
    if (envelope && setInitFlagIfContainsSameSessionId(sessionId, *envelope, path)) return true;
  }
  return false;
}

bool RurereMigrateSessionInit::setInitFlagIfContainsSameSessionId(
    const RurereId& sessionId, const RurereEnvelope& envelope,
    const std::filesystem::path& envelopeFilePath) {
  for (const auto& item : envelope.items()) {
    const auto session = sessionOf(*item);
    if (session && session->sessionId() == sessionId) {
      // The flag is set on a session decoded from the item, which leaves the item's own bytes
      // unchanged. That is why the envelope has to be rebuilt and stored afterwards.
      session->setFlagInit();
      storeSessionInit(envelope, *session, envelopeFilePath);
      return true;
    }
  }
  return false;
}

void RurereMigrateSessionInit::storeSessionInit(const RurereEnvelope& envelope,
                                                const RurereSession& session,
                                                const std::filesystem::path& path) {
  const RurereEnvelope updated(envelope.header(), replaceSessionEnvelopeItem(session, envelope));
  const auto data = RurereSerialization::dataWithEnvelope(updated);
  // When serialization yields nothing, the stored file is left as it was.
  if (!data) return;
  // Through a temporary file named as the store names its own, so that a
  // leftover is never taken for an envelope and a start removes it.
  std::error_code error;
  // Replace mode is needed because the target name already exists: the updated envelope takes the
  // place of the file it was read from and keeps its name.
  if (!store::write_envelope_file(
          path.parent_path(), path.filename().string(),
          std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error,
          store::EnvelopeWrite::replace)) {
    RURERE_LOG_ERROR(
        "Could not migrate session init, because storing the updated envelope failed: " +
        error.message());
  }
}

// The session moves to the end whatever its earlier position: event, session, attachment becomes
// event, attachment, session. The other items are shared with the old envelope, not decoded again.
RurereEnvelope::Items RurereMigrateSessionInit::replaceSessionEnvelopeItem(
    const RurereSession& session, const RurereEnvelope& envelope) {
  RurereEnvelope::Items items;
  for (const auto& item : envelope.items()) {
    if (item->header()->type() != "session") items.push_back(item);
  }
  items.push_back(RurereEnvelopeItem::initWithSession(session));
  return items;
}

}  // namespace rurere
