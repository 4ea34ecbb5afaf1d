/*
 * Builds the immutable sampling values of a trace from one of three sources: the options alone, a
 * live tracer with its scope, or a dictionary received earlier. Each factory gives nullptr when it
 * has no public key, so callers must check the result. Values that a source lacks stay empty
 * optionals and are passed on that way by toBaggage() and serialize().
 */
#include "telemetry/rurere/performance/trace_context.h"

#include <charconv>

#include "telemetry/rurere/core/dsn.h"
#include "telemetry/rurere/core/internal_util.h"
#include "telemetry/rurere/core/user.h"
#include "telemetry/rurere/performance/sample_decision.h"
#include "telemetry/rurere/performance/tracer.h"
#include "telemetry/rurere/scope/scope.h"
#include "telemetry/rurere/session/rurere_session.h"

namespace rurere {
namespace {

// Accepts just the undashed form of an id, 32 digits in either case. A dashed UUID has 36
// characters, fails on length and is left to the other parser in initWithDict().
bool isHexId(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

}  // namespace

std::string trace_sample_rate_text(double rate) {
  char buffer[32];
  // Without a format argument to_chars picks the shortest text that reads back as the same double.
  // That is at most 24 characters, so the buffer suffices. No terminator is written, hence the
  // string ends at result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), rate);
  return std::string(buffer, result.ptr);
}

RurereTraceContext::RurereTraceContext(
    RurereId traceId, std::string publicKey, std::optional<std::string> releaseName,
    std::optional<std::string> environment, std::optional<std::string> transaction,
    std::optional<std::string> userSegment, std::optional<std::string> sampleRate,
    std::optional<std::string> sampled, std::optional<std::string> replayId)
    : traceId_(traceId),
      publicKey_(std::move(publicKey)),
      releaseName_(std::move(releaseName)),
      environment_(std::move(environment)),
      transaction_(std::move(transaction)),
      userSegment_(std::move(userSegment)),
      sampleRate_(std::move(sampleRate)),
      sampled_(std::move(sampled)),
      replayId_(std::move(replayId)) {}

std::shared_ptr<const RurereTraceContext> RurereTraceContext::initWithTraceId(
    const RurereId& traceId, const RurereOptions& options, std::optional<std::string> userSegment) {
  const auto& dsn = options.parsedDsn();
  if (!dsn) return nullptr;
  // The public key is the user part of the DSN's URL, so a DSN whose URL has no user gives no
  // context either.
  auto publicKey = dsn->url().user();
  if (!publicKey) return nullptr;
  // With no tracer to ask, the transaction name, sample rate, decision and replay id stay empty.
  return std::make_shared<const RurereTraceContext>(
      traceId, std::move(*publicKey), options.releaseName, options.environment, std::nullopt,
      std::move(userSegment), std::nullopt, std::nullopt, std::nullopt);
}

std::shared_ptr<const RurereTraceContext> RurereTraceContext::initWithTracer(
    const RurereTracer& tracer, const std::shared_ptr<RurereScope>& scope,
    const RurereOptions& options) {
  const auto& dsn = options.parsedDsn();
  if (!dsn) return nullptr;
  auto publicKey = dsn->url().user();
  if (!publicKey) return nullptr;
  // An undecided trace leaves this empty, which is distinct from the text "false" of a trace that
  // was decided against.
  std::optional<std::string> sampled;
  if (const auto decision = sample_decision_value(tracer.sampled())) {
    sampled = *decision ? "true" : "false";
  }
  std::optional<std::string> sampleRate;
  if (const auto rate = tracer.transactionContext().sampleRate())
    sampleRate = trace_sample_rate_text(*rate);
  std::optional<std::string> userSegment;
  std::optional<std::string> replayId;
  // The scope may be null; the context is then made without a user segment and replay id.
  if (scope) {
    if (const auto user = scope->userObject()) userSegment = user->segment();
    replayId = scope->replayId();
  }
  return std::make_shared<const RurereTraceContext>(
      tracer.traceId(), std::move(*publicKey), options.releaseName, options.environment,
      tracer.transactionContext().name(), std::move(userSegment), std::move(sampleRate),
      std::move(sampled), std::move(replayId));
}

std::shared_ptr<const RurereTraceContext> RurereTraceContext::initWithDict(
    const platform::ValueDictionary& dict) {
  const auto traceIdText = detail::copyStringAt(dict, "trace_id");
  auto publicKey = detail::copyStringAt(dict, "public_key");
  if (!traceIdText || !publicKey) return nullptr;
  // The identifier parser turns anything it cannot read into the empty id;
  // a malformed trace id must give no context instead.
  std::optional<RurereId> traceId;
  // The two text forms go to different parsers. Checking the digits first means that the parser
  // which falls back to the empty id sees only text it can read, while any other text can still
  // fail at the null check below.
  if (isHexId(*traceIdText)) {
    traceId = RurereId::initWithUUIDString(*traceIdText);
  } else {
    traceId = uuid_from_string(*traceIdText);
  }
  if (!traceId) return nullptr;

  std::optional<std::string> userSegment;
  // A "user" entry decides the matter even when it is no dictionary: the flat key is read only
  // when "user" is absent. With both {"user": {"segment": "a"}} and "user_segment": "b", the
  // result is "a".
  if (const auto* user = dict.find("user"); user != nullptr) {
    if (const auto* userDict = user->dictionaryValue())
      userSegment = detail::copyStringAt(*userDict, "segment");
  } else {
    userSegment = detail::copyStringAt(dict, "user_segment");
  }
  return std::make_shared<const RurereTraceContext>(
      *traceId, std::move(*publicKey), detail::copyStringAt(dict, "release"),
      detail::copyStringAt(dict, "environment"), detail::copyStringAt(dict, "transaction"),
      std::move(userSegment), detail::copyStringAt(dict, "sample_rate"),
      detail::copyStringAt(dict, "sampled"), detail::copyStringAt(dict, "replay_id"));
}

RurereBaggage RurereTraceContext::toBaggage() const {
  return RurereBaggage(traceId_, publicKey_, releaseName_, environment_, transaction_, userSegment_,
                       sampleRate_, sampled_, replayId_);
}

platform::ValueDictionary RurereTraceContext::serialize() const {
  platform::ValueDictionary result;
  result.set("trace_id", traceId_.rurereIdString());
  result.set("public_key", publicKey_);
  // An empty optional leaves its key out, but a present empty string is still written.
  const auto setIfPresent = [&result](std::string_view key,
                                      const std::optional<std::string>& value) {
    if (value) result.set(platform::Value(key), *value);
  };
  setIfPresent("release", releaseName_);
  setIfPresent("environment", environment_);
  setIfPresent("transaction", transaction_);
  setIfPresent("user_segment", userSegment_);
  setIfPresent("sample_rate", sampleRate_);
  setIfPresent("sampled", sampled_);
  setIfPresent("replay_id", replayId_);
  return result;
}

}  // namespace rurere
