// Arbitrary bytes as a DSN text: either a DSN whose endpoints and hash can be
// made, or none with one of the five validation messages. Nothing may crash
// or throw, and a valid DSN's endpoints never carry its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/options.h"

namespace {

bool isKnownMessage(std::string_view message) {
  return message == "URL scheme of DSN is missing" || message == "Unrecognized URL scheme in DSN" ||
         message == "Host component of DSN is missing" ||
         message == "User component of DSN is missing" ||
         message == "Project ID path component of DSN is missing";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<platform::Error> error;
  const auto dsn = rurere::RurereDsn::initWithString(text, &error);
  if (!dsn) {
    if (!error || error->code() != 100 || !isKnownMessage(error->localizedDescription())) {
      std::abort();
    }
    return 0;
  }
  if (error) std::abort();
  const auto& envelope = dsn->getEnvelopeEndpoint();
  const auto& store = dsn->getStoreEndpoint();
  if (envelope.user() || store.user()) std::abort();
  if (!envelope.absoluteString().ends_with("/envelope/")) std::abort();
  if (!store.absoluteString().ends_with("/store/")) std::abort();
  if (&envelope != &dsn->getEnvelopeEndpoint()) std::abort();
  if (dsn->getHash().size() != 40) std::abort();

  // The same text through the options' dictionary form.
  const auto options = rurere::RurereOptions::initWithDict(
      platform::Value::dictionary({{"dsn", std::string(text)}}), {}, nullptr,
      [](std::string_view) { return std::optional<std::string>(); });
  if (!options || !options->parsedDsn()) std::abort();
  return 0;
}
