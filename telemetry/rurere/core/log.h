// RurereLog: the SDK's own diagnostic log. One process-wide switch, one
// minimum level and one replaceable output. Any thread may log; the level
// check comes before any formatting, so a disabled log costs a comparison.
//
// Until the SDK is configured, error and fatal messages are written and
// nothing else; configure() then follows the options' debug switch and
// diagnostic level.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "telemetry/rurere/core/event_level.h"

namespace rurere {

// Receives complete log lines. Implementations must be callable from any
// thread.
class RurereLogOutputProtocol {
 public:
  virtual ~RurereLogOutputProtocol() = default;
  virtual void log(const std::string& line) = 0;
};

// Writes each line to standard error (the system log's place for a desktop
// process: the journal collects it for services and terminals show it).
class RurereLogOutput final : public RurereLogOutputProtocol {
 public:
  void log(const std::string& line) override;
};

class RurereLog final {
 public:
  RurereLog() = delete;

  // Sets both values together.
  static void configure(bool isDebug, RurereEventLevel diagnosticLevel);
  // Writes "[Rurere] [<level name>] <message>" to the output when the level is
  // allowed; makes the default output on first need.
  static void logWithMessage(std::string_view message, RurereEventLevel level);
  // True when the level is not none, debug logging is on and the level is at
  // or above the diagnostic level.
  static bool willLogAtLevel(RurereEventLevel level);

  // Replaces the output; nullptr goes back to the default output.
  static void setLogOutput(std::shared_ptr<RurereLogOutputProtocol> output);
  static std::shared_ptr<RurereLogOutputProtocol> logOutput();

  static bool isDebug();
  static RurereEventLevel diagnosticLevel();
};

// "[<file base name without directory and extension>:<line>] <message>", the
// prefix every SDK component puts on what it logs.
std::string log_message_with_location(std::string_view file, int line, std::string_view message);

}  // namespace rurere

// Logs a message built only when the level is enabled:
//   RURERE_LOG_DEBUG("Starting SDK...");
//   RURERE_LOG_ERROR("Could not parse the DSN: " + error.description() + ".");
#define RURERE_LOG(level, message)                                                      \
  do {                                                                                  \
    if (::rurere::RurereLog::willLogAtLevel(level)) {                                   \
      ::rurere::RurereLog::logWithMessage(                                              \
          ::rurere::log_message_with_location(__FILE__, __LINE__, (message)), (level)); \
    }                                                                                   \
  } while (0)
#define RURERE_LOG_DEBUG(message) RURERE_LOG(::rurere::RurereEventLevel::debug, message)
#define RURERE_LOG_INFO(message) RURERE_LOG(::rurere::RurereEventLevel::info, message)
#define RURERE_LOG_WARNING(message) RURERE_LOG(::rurere::RurereEventLevel::warning, message)
#define RURERE_LOG_ERROR(message) RURERE_LOG(::rurere::RurereEventLevel::error, message)
#define RURERE_LOG_FATAL(message) RURERE_LOG(::rurere::RurereEventLevel::fatal, message)
