// Arbitrary bytes as a diagnostics spool payload and as a call-stack tree,
// the two forms in which diagnostics any process of the user can write
// reach the SDK. Decoding must fail cleanly or give diagnostics whose
// conversion into events (as the diagnostics integration does it) ends and
// whose events serialize; a decoded tree must write back to JSON that
// decodes to the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/diagnostics/metric_kit_integration.h"
#include "telemetry/rurere/diagnostics/mx_call_stack_tree.h"
#include "telemetry/rurere/diagnostics/mx_manager.h"
#include "telemetry/rurere/integrations/event_capture.h"
#include "telemetry/rurere/transport/serialization.h"

namespace {

using namespace rurere;

class SerializingCapture final : public RurereEventCapture {
 public:
  void captureEvent(const std::shared_ptr<RurereEvent>& event) override {
    if (!event || !event->exceptions || event->exceptions->size() != 1) std::abort();
    if (!RurereSerialization::dataWithJSONObject(event->serialize())) std::abort();
    ++events;
  }
  std::size_t events = 0;
};

// Hands every diagnostic to the integration, as the manager's delegate does.
class Forwarder final : public RurereMXManagerDelegate {
 public:
  explicit Forwarder(RurereMetricKitIntegration& integration) : integration_(integration) {}
  void didReceiveCrashDiagnostic(const std::string& type, const std::string& code,
                                 const std::string& signal, const RurereMXCallStackTree& tree,
                                 RurereDate begin, RurereDate end) override {
    integration_.didReceiveCrashDiagnostic(type, code, signal, tree, begin, end);
  }
  void didReceiveCpuExceptionDiagnostic(const RurereMXMeasurement& cpu,
                                        const RurereMXMeasurement& sampled,
                                        const RurereMXCallStackTree& tree, RurereDate begin,
                                        RurereDate end) override {
    integration_.didReceiveCpuExceptionDiagnostic(cpu, sampled, tree, begin, end);
  }
  void didReceiveDiskWriteExceptionDiagnostic(const RurereMXMeasurement& writes,
                                              const RurereMXCallStackTree& tree, RurereDate begin,
                                              RurereDate end) override {
    integration_.didReceiveDiskWriteExceptionDiagnostic(writes, tree, begin, end);
  }
  void didReceiveHangDiagnostic(const RurereMXMeasurement& duration,
                                const RurereMXCallStackTree& tree, RurereDate begin,
                                RurereDate end) override {
    integration_.didReceiveHangDiagnostic(duration, tree, begin, end);
  }

 private:
  RurereMetricKitIntegration& integration_;
};

void checkTreeRoundTrip(std::span<const std::uint8_t> bytes) {
  std::optional<platform::Error> error;
  const auto tree = RurereMXCallStackTree::fromData(bytes, &error);
  if (!tree) {
    if (!error) std::abort();
    return;
  }
  if (error) std::abort();
  const auto json = tree->toJSON();
  const auto again = RurereMXCallStackTree::fromData(
      std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), nullptr);
  if (!again || again->toJSON() != json) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  checkTreeRoundTrip(std::span(data, size));

  for (const bool disableCrashDiagnostics : {false, true}) {
    std::string error;
    const auto deliveries = RurereMXManager::decodePayload(text, disableCrashDiagnostics, &error);
    if (!deliveries) {
      if (error.empty()) std::abort();
      continue;
    }
    auto capture = std::make_shared<SerializingCapture>();
    RurereMetricKitIntegration integration(capture);
    Forwarder forwarder(integration);
    for (const auto& deliver : *deliveries) deliver(forwarder);
  }
  return 0;
}
