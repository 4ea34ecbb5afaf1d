/*
 * Filters, formats and hands on the SDK's own log lines. A message passes the level check, gets
 * its prefix and goes to the current output, which by default writes to standard error. All calls
 * share one state object: the switch and the level are atomics read without a lock, while the
 * output pointer has a mutex of its own.
 */
#include "telemetry/rurere/core/log.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "platform/dispatch/stderr_line.h"
#include "platform/runtime/no_destructor.h"

namespace rurere {
namespace {

struct LogState {
  std::atomic<bool> isDebug{true};
  std::atomic<std::uint32_t> diagnosticLevel{static_cast<std::uint32_t>(RurereEventLevel::error)};
  std::mutex configureMutex;
  std::mutex outputMutex;
  std::shared_ptr<RurereLogOutputProtocol> output;
};

LogState& state() {
  static platform::NoDestructor<LogState> instance;  // logging may happen during exit
  return instance.get();
}

}  // namespace

void RurereLogOutput::log(const std::string& line) {
  platform::dispatch::writeStderrLine({}, line);
}

void RurereLog::configure(bool isDebug, RurereEventLevel diagnosticLevel) {
  auto& s = state();
  // Keeps two concurrent calls from leaving one's switch beside the other's level. Readers take no
  // lock, so one may briefly see a new switch with the old level.
  const std::lock_guard lock(s.configureMutex);
  s.isDebug.store(isDebug, std::memory_order_relaxed);
  s.diagnosticLevel.store(static_cast<std::uint32_t>(diagnosticLevel), std::memory_order_relaxed);
}

bool RurereLog::willLogAtLevel(RurereEventLevel level) {
  const auto& s = state();
  const auto value = static_cast<std::uint32_t>(level);
  // With a diagnostic level of warning (3), error (4) passes and info (2) does not.
  return value != 0 && s.isDebug.load(std::memory_order_relaxed) &&
         s.diagnosticLevel.load(std::memory_order_relaxed) <= value;
}

void RurereLog::logWithMessage(std::string_view message, RurereEventLevel level) {
  // The macros have checked already; this covers direct callers.
  if (!willLogAtLevel(level)) return;
  // A shared pointer is taken and the lock released before the output runs, so an output may
  // itself log or be replaced meanwhile without deadlock or dangling.
  const auto output = logOutput();
  std::string line = "[Rurere] [";
  line += level_name(level);
  line += "] ";
  line += message;
  output->log(line);
}

void RurereLog::setLogOutput(std::shared_ptr<RurereLogOutputProtocol> output) {
  auto& s = state();
  const std::lock_guard lock(s.outputMutex);
  s.output = std::move(output);
}

std::shared_ptr<RurereLogOutputProtocol> RurereLog::logOutput() {
  auto& s = state();
  const std::lock_guard lock(s.outputMutex);
  if (!s.output) s.output = std::make_shared<RurereLogOutput>();
  return s.output;
}

bool RurereLog::isDebug() {
  return state().isDebug.load(std::memory_order_relaxed);
}

RurereEventLevel RurereLog::diagnosticLevel() {
  return static_cast<RurereEventLevel>(state().diagnosticLevel.load(std::memory_order_relaxed));
}

std::string log_message_with_location(std::string_view file, int line, std::string_view message) {
  const auto slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  const auto dot = file.find_last_of('.');
  // "core/log.cpp" becomes "log"; a name whose last dot comes first keeps it.
  if (dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
  char number[16];
  // to_chars writes no terminator, so the returned end marks where the digits stop.
  const auto end = std::to_chars(number, number + sizeof number, line).ptr;
  std::string text;
  text.reserve(file.size() + message.size() + 12);
  text += '[';
  text += file;
  text += ':';
  text.append(number, end);
  text += "] ";
  text += message;
  return text;
}

}  // namespace rurere
