// Arbitrary bytes as the JSON a wrapping SDK hands over for breadcrumbs,
// users and options: read into the records, written back and dumped. Nothing
// may crash or throw past the JSON parser's own error, and known keys of the
// wrong kind must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "telemetry/rurere/core/breadcrumb.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/core/sanitize.h"
#include "telemetry/rurere/core/user.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto json = nlohmann::ordered_json::parse(text, nullptr, false);
  if (json.is_discarded()) return 0;
  const auto value = platform::Value::fromJSON(json);
  const auto* dict = value.dictionaryValue();
  if (dict == nullptr) return 0;

  const auto crumb = rurere::RurereBreadcrumb::initWithDictionary(*dict);
  const auto crumbOut = crumb->serialize();
  const auto user = rurere::RurereUser::initWithDictionary(*dict);
  const auto userOut = user->serialize();
  for (const auto* out : {&crumbOut, &userOut}) {
    (void)platform::Value(*out).dumpJSON();
  }
  // Entries that went to unknown are written back exactly.
  if (const auto unknown = crumb->unknown()) {
    for (const auto& [key, entry] : *unknown) {
      const auto* written = crumbOut.find(key);
      if (written == nullptr || !(*written == entry)) std::abort();
    }
  }
  // Writing is idempotent: what was written reads back to the same output.
  if (!(rurere::RurereUser::initWithDictionary(userOut)->serialize() == userOut)) std::abort();
  (void)platform::Value(rurere::sanitize_dictionary(*dict)).dumpJSON();

  std::optional<platform::Error> error;
  (void)rurere::RurereOptions::initWithDict(
      value, {}, &error, [](std::string_view) { return std::optional<std::string>(); });
  return 0;
}
