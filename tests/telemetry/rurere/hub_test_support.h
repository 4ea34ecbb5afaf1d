// Helpers of the scope, client, hub and SDK tests: a transport that records
// what the client hands it, a fixed random source, and a client wired to
// both over a real disk store in a private folder.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/core/dispatch_queue_wrapper.h"
#include "telemetry/rurere/core/random.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/transport/http_transport.h"
#include "tests/telemetry/rurere/fixed_random.h"
#include "tests/telemetry/rurere/transport_test_support.h"

namespace rurere::testing {

// Keeps every envelope and lost-event record. Thread-safe.
class RecordingTransport final : public RurereTransport {
 public:
  void sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) override {
    const std::lock_guard lock(mutex_);
    // Stores the shared pointer, not a copy of the envelope, so a later change to the envelope
    // would show in the record.
    envelopes_.push_back(envelope);
  }
  void recordLostEvent(RurereDataCategory category, RurereDiscardReason reason) override {
    const std::lock_guard lock(mutex_);
    lost_.emplace_back(category, reason);
  }
  // Nothing is buffered here, so a flush has nothing to wait for and succeeds at once.
  RurereFlushResult flush(double) override { return RurereFlushResult::success; }

  // Returns a copy of the list made under the lock, so a test can walk it while other threads go
  // on sending.
  std::vector<std::shared_ptr<RurereEnvelope>> envelopes() const {
    const std::lock_guard lock(mutex_);
    return envelopes_;
  }
  std::vector<std::pair<RurereDataCategory, RurereDiscardReason>> lost() const {
    const std::lock_guard lock(mutex_);
    return lost_;
  }
  // The item types of every envelope, in order.
  std::vector<std::vector<std::string>> itemTypes() const {
    // Entry i belongs to envelope i, so the outer size equals the number of envelopes. The lock is
    // held just while envelopes() copies the list, not during the walk.
    std::vector<std::vector<std::string>> result;
    for (const auto& envelope : envelopes()) {
      std::vector<std::string> types;
      for (const auto& item : envelope->items()) types.push_back(item->header()->type());
      result.push_back(std::move(types));
    }
    return result;
  }

 private:
  // Mutable so that the const readers can lock it too. It guards both vectors below.
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<RurereEnvelope>> envelopes_;
  std::vector<std::pair<RurereDataCategory, RurereDiscardReason>> lost_;
};

// Throws if the payload is not valid JSON, which fails the calling test.
inline nlohmann::json itemJson(const RurereEnvelopeItem& item) {
  return nlohmann::json::parse(item.data().begin(), item.data().end());
}

// The JSON of every item of the given type, across all envelopes.
inline std::vector<nlohmann::json> itemsOfType(const RecordingTransport& transport,
                                               const std::string& type) {
  std::vector<nlohmann::json> result;
  for (const auto& envelope : transport.envelopes()) {
    for (const auto& item : envelope->items()) {
      // The type is compared before parsing, so payloads of other types that are not JSON, such as
      // metrics text, do no harm.
      if (item->header()->type() == type) result.push_back(itemJson(*item));
    }
  }
  return result;
}

// Holds the parts that tests reach into. Options, transport and file manager are shared with the
// client, which lets a test change an option or read a stored session from outside.
struct ClientRig {
  explicit ClientRig(const std::filesystem::path& cache, double draw = 0.5,
                     const std::string& dsn = "https://key@o1.ingest.example.invalid/42")
      : options(optionsFor(cache, dsn)), transport(std::make_shared<RecordingTransport>()) {
    options->releaseName = "app@1.0";
    fileManager = RurereFileManager::initWithOptions(
        *options, std::make_shared<RurereDispatchQueueWrapper>(),
        RurereDependencyContainer::sharedInstance()->dateProvider());
    makeClient(draw);
  }
  // Can be called again to get a client with another fixed draw. That replaces `client` but keeps
  // the transport and the file manager, so earlier records and the stored session remain.
  void makeClient(double draw) {
    client = std::make_shared<RurereClient>(
        options,
        std::make_shared<RurereTransportAdapter>(
            std::vector<std::shared_ptr<RurereTransport>>{transport}, options),
        fileManager, false, std::make_shared<FixedRandom>(draw));
  }

  std::shared_ptr<RurereOptions> options;
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<RurereFileManager> fileManager;
  std::shared_ptr<RurereClient> client;
};

}  // namespace rurere::testing
