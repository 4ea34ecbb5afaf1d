// Arbitrary bytes as the files the on-disk store reads back: a stored
// envelope, session, app state, time-zone offset, last-in-foreground time and
// the two previous breadcrumb files, and as the launch-profiling
// configuration, and as the payload of a stored client report whose counts
// the envelope limit hands back. Nothing may crash or throw.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/system/environment.h"
#include "platform/system/file_io.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/store/file_manager.h"
#include "telemetry/rurere/store/launch_profile_config.h"
#include "telemetry/rurere/transport/client_report.h"

namespace {

std::shared_ptr<rurere::RurereFileManager> makeStore() {
  static const auto directory = [] {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "rurere-store-fuzz.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  const platform::system::EnvironmentLookup none = [](std::string_view) {
    return std::optional<std::string>();
  };
  rurere::RurereOptions options(none);
  options.setDsn("https://0123456789abcdef0123456789abcdef@example.invalid/1");
  options.cacheDirectoryPath = directory;
  options.maxCacheItems = 1;
  auto store = rurere::RurereFileManager::initWithOptions(options, nullptr, nullptr);
  if (!store) std::abort();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto store = makeStore();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto* path :
       {&store->currentSessionFilePath(), &store->appStateFilePath(),
        &store->timezoneOffsetFilePath(), &store->lastInForegroundFilePath(),
        &store->previousBreadcrumbsFilePathOne(), &store->previousBreadcrumbsFilePathTwo()}) {
    if (!platform::system::writeFileAtomically(*path, bytes)) std::abort();
  }
  (void)store->readCurrentSession();
  (void)store->readAppState();
  (void)store->readTimezoneOffset();
  (void)store->readTimestampLastInForeground();
  (void)store->readPreviousBreadcrumbs();
  // The launch-profiling configuration: a dictionary that reads writes back
  // to the same dictionary.
  if (const auto config = rurere::dictionary_from_property_list_xml(bytes)) {
    if (rurere::dictionary_from_property_list_xml(rurere::property_list_xml(*config)) != config) {
      std::abort();
    }
  }

  (void)rurere::RurereClientReport::discardedEventsFromData(std::span(data, size));

  // As a stored envelope: read back and pushed out by the limit of one.
  store->deleteAllEnvelopes();
  if (!platform::system::writeFileAtomically(
          std::filesystem::path(store->envelopesPath()) / "0.json", bytes)) {
    std::abort();
  }
  (void)store->getOldestEnvelope();
  store->handleEnvelopesLimit();
  return 0;
}
