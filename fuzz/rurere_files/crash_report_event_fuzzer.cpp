// Arbitrary bytes as a crash report a crashed process left on disk, read
// back the way the SDK reads it at the next launch: the fixer, the
// recorder's decoder, the crash doctor's diagnosis, then the conversion
// into a fatal event, which must serialize. Nothing may crash, hang or
// leak on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/crash/crash_report_converter.h"
#include "telemetry/rurere/integrations/in_app_logic.h"
#include "telemetry/rurere/transport/serialization.h"
#include "telemetry/rurere_crash/recording/tools/json_codec.h"
#include "telemetry/rurere_crash/recording/report_fixer.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rurere;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto fixed = rurerecrashcrf_fixupCrashReport(input);
  if (!fixed) return 0;
  // The options the facade decodes a stored report with.
  auto report = RurereCrashJSONCodec::decode(*fixed, 7);
  if (!report || !report->isDictionary()) return 0;

  static const RurereCrash facade("");
  facade.doctorReport(*report);

  static const RurereInAppLogic inAppLogic({"app", "crash_scenario"}, {});
  const RurereCrashReportConverter converter(*report, inAppLogic);
  const auto event = converter.convertReportToEvent();
  if (event == nullptr) return 0;
  if (!event->isCrashEvent || event->level != RurereEventLevel::fatal) std::abort();
  if (!RurereSerialization::dataWithJSONObject(event->serialize())) std::abort();
  return 0;
}
