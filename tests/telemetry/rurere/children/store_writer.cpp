// A process that captures into the SDK's store in a loop until it is killed:
// it stores envelopes of known content ("n" counts up), and, as a sender
// would, deletes the oldest once more than a few wait. Started by the store's
// kill test with the cache folder and DSN as arguments; prints "ready" once
// the store exists.
//
// Started as "store_writer migrate <envelopes folder> <envelope file>", it
// instead moves the session init flag of the envelope in that file (as if
// the store's limit were deleting it) onto the stored envelopes, and exits.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/system/environment.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/migrate_session_init.h"
#include "telemetry/rurere/transport/serialization.h"

namespace {

int migrate(const std::filesystem::path& folder, const std::filesystem::path& deleted) {
  std::ifstream file(deleted, std::ios::binary);
  const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
  const auto envelope = rurere::RurereSerialization::envelopeWithData(data);
  if (!envelope) return 4;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(".")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return rurere::RurereMigrateSessionInit::migrateSessionInit(envelope, folder, names) ? 0 : 5;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "migrate") return migrate(argv[2], argv[3]);
  if (argc != 3) return 2;
  const platform::system::EnvironmentLookup none = [](std::string_view) {
    return std::optional<std::string>();
  };
  rurere::RurereOptions options(none);
  options.setDsn(argv[2]);
  options.cacheDirectoryPath = argv[1];
  options.maxCacheItems = 1000;
  const auto store = rurere::RurereFileManager::initWithOptions(options, nullptr, nullptr);
  if (!store) return 3;
  std::printf("ready\n");
  std::fflush(stdout);
  // Payloads large enough that a kill can land inside a write.
  const std::string padding(8 * 1024, 'p');
  for (unsigned long n = 0;; ++n) {
    const std::string event = R"({"n":)" + std::to_string(n) + R"(,"pad":")" + padding + "\"}";
    const std::string attachment = "attachment " + std::to_string(n) + padding;
    rurere::RurereEnvelope::Items items;
    for (const auto& [type, payload] :
         {std::pair<std::string, std::string>{"event", event},
          std::pair<std::string, std::string>{"attachment", attachment}}) {
      items.push_back(std::make_shared<const rurere::RurereEnvelopeItem>(
          std::make_shared<const rurere::RurereEnvelopeItemHeader>(type, payload.size()),
          rurere::RurereEnvelopeItem::Data(payload.begin(), payload.end())));
    }
    store->storeEnvelope(rurere::RurereEnvelope(
        rurere::RurereEnvelopeHeader::initWithId(rurere::RurereId()), std::move(items)));
    const auto names = store->allFilesInFolder(store->envelopesPath());
    if (names.size() > 4) store->removeFileAtPath(store->envelopesPath() + "/" + names.front());
  }
}
