#include "telemetry/rurere/transport/migrate_session_init.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

std::shared_ptr<RurereSession> sessionOf(const RurereEnvelopeItem& item) {
  if (item.header()->type() != "session") return nullptr;
  return RurereSerialization::sessionWithData(item.data());
}

// Writes to a new temporary file beside the target, then renames it over the
// target, so a reader never sees a half-written envelope. An error text, or
// empty on success.
std::string writeAtomically(const std::filesystem::path& path,
                            const std::vector<std::uint8_t>& data) {
  std::string pattern = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::strerror(errno);
  std::size_t written = 0;
  while (written < data.size()) {
    const auto count = ::write(fd, data.data() + written, data.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(pattern.c_str());
      return error;
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(pattern.c_str());
    return error;
  }
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(pattern.c_str());
    return error;
  }
  return {};
}

}  // namespace

bool RurereMigrateSessionInit::migrateSessionInit(
    const std::shared_ptr<const RurereEnvelope>& envelope,
    const std::filesystem::path& envelopesDirPath,
    const std::vector<std::string>& envelopeFilePaths) {
  if (!envelope) return false;
  for (const auto& item : envelope->items()) {
    const auto session = sessionOf(*item);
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
    std::ifstream file(path, std::ios::binary);
    if (!file) continue;
    const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                         std::istreambuf_iterator<char>());
    if (file.bad()) continue;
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
  if (!data) return;
  if (const auto error = writeAtomically(path, *data); !error.empty()) {
    RURERE_LOG_ERROR(
        "Could not migrate session init, because storing the updated envelope failed: " + error);
  }
}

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
