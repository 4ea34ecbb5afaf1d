// RurereMigrateSessionInit: before the store deletes an envelope that carries
// the first update of a session (its init flag), moves that flag onto the
// next stored envelope of the same session, rewriting that file atomically.
// Stateless; runs on the storing thread under the store's lock.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/envelope.h"

namespace rurere {

class RurereMigrateSessionInit final {
 public:
  RurereMigrateSessionInit() = delete;

  // True when a flag was moved. The file names are those of the remaining
  // envelopes, searched in the given order; the envelope about to be deleted
  // is never touched.
  static bool migrateSessionInit(const std::shared_ptr<const RurereEnvelope>& envelope,
                                 const std::filesystem::path& envelopesDirPath,
                                 const std::vector<std::string>& envelopeFilePaths);
  static bool setInitFlagOnNextEnvelopeWithSameSessionId(
      const RurereSession& session, const std::filesystem::path& envelopesDirPath,
      const std::vector<std::string>& envelopeFilePaths);
  static bool setInitFlagIfContainsSameSessionId(const RurereId& sessionId,
                                                 const RurereEnvelope& envelope,
                                                 const std::filesystem::path& envelopeFilePath);
  static void storeSessionInit(const RurereEnvelope& envelope, const RurereSession& session,
                               const std::filesystem::path& path);
  // The envelope's non-session items in order, then one item of the session.
  static RurereEnvelope::Items replaceSessionEnvelopeItem(const RurereSession& session,
                                                          const RurereEnvelope& envelope);
};

}  // namespace rurere
