// Helpers of the store and transport tests: options pointing at a private
// cache folder, small envelopes, and the reporting-endpoint stand-in (a real
// HTTP server on loopback that gunzips and records what it receives).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/base64.h"
#include "platform/system/environment.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/transport/envelope.h"
#include "tests/support/fixtures.h"

namespace rurere::testing {

inline constexpr const char* kPublicKey = "0123456789abcdef0123456789abcdef";

inline std::shared_ptr<RurereOptions> optionsFor(const std::filesystem::path& cache,
                                                 const std::string& dsn) {
  const platform::system::EnvironmentLookup none = [](std::string_view) {
    return std::optional<std::string>();
  };
  auto options = std::make_shared<RurereOptions>(none);
  options->setDsn(dsn);
  options->cacheDirectoryPath = cache.string();
  return options;
}

inline std::shared_ptr<const RurereEnvelopeItem> itemOf(const std::string& type,
                                                        const std::string& payload) {
  return std::make_shared<const RurereEnvelopeItem>(
      std::make_shared<const RurereEnvelopeItemHeader>(type, payload.size()),
      RurereEnvelopeItem::Data(payload.begin(), payload.end()));
}

// One item per type, each payload {"n":<index>,"tag":"<tag>"}.
inline std::shared_ptr<RurereEnvelope> envelopeOf(const std::vector<std::string>& types,
                                                  const std::string& tag = "") {
  RurereEnvelope::Items items;
  for (std::size_t i = 0; i < types.size(); ++i) {
    items.push_back(itemOf(types[i], R"({"n":)" + std::to_string(i) + R"(,"tag":")" + tag + "\"}"));
  }
  return std::make_shared<RurereEnvelope>(RurereEnvelopeHeader::initWithId(RurereId()),
                                          std::move(items));
}

// The reporting endpoint stand-in, started on a free loopback port, or on
// the given one (a DSN that named it before the stand-in listened).
class ReportingEndpoint final {
 public:
  explicit ReportingEndpoint(std::uint16_t port = 0)
      : server_(pexamo::test::PythonServerOptions{
            .script = "peers/reporting_endpoint_stub.py",
            .arguments = {"--dir", dir_.path().string(), "--key", kPublicKey, "--port",
                          std::to_string(port)},
            .name = "reporting-endpoint"}) {}

  std::string dsn(const std::string& secret = "") const {
    return "http://" + std::string(kPublicKey) + (secret.empty() ? "" : ":" + secret) +
           "@127.0.0.1:" + std::to_string(server_.port()) + "/42";
  }
  std::uint16_t port() const { return server_.port(); }
  // How the n-th request (from 1) is answered.
  void answer(int n, const nlohmann::json& script) const {
    pexamo::test::writeFile(dir_ / "responses" / (std::to_string(n) + ".json"), script.dump());
  }
  void releaseStalled() const { pexamo::test::writeFile(dir_ / "release", "1"); }
  // Stalled answers wait again (until the next releaseStalled()).
  void holdStalled() const { std::filesystem::remove(dir_ / "release"); }
  std::optional<nlohmann::json> received(int n) const {
    const auto path = receivedPath(n);
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(pexamo::test::readFile(path));
  }
  // The stand-in puts each record in place whole (by rename), so one that
  // exists is complete: counting reads no record. (Parsing every record at
  // each count made a test that counts after each of many sends quadratic.)
  int receivedCount() const {
    int n = 0;
    while (std::filesystem::exists(receivedPath(n + 1))) ++n;
    return n;
  }
  // The gunzipped body of a recorded request.
  static std::string body(const nlohmann::json& record) {
    const auto bytes = platform::base64Decode(record.at("body_b64").get<std::string>());
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

 private:
  std::filesystem::path receivedPath(int n) const {
    return dir_ / "received" / (std::to_string(n) + ".json");
  }

  pexamo::test::TempDir dir_{"reporting-endpoint"};
  pexamo::test::PythonServer server_;
};

}  // namespace rurere::testing
