/*
 * Turns an envelope into a second, filtered copy and hands it to the request manager as a plain
 * HTTP POST. The target URL is parsed once, at construction, so each send only checks whether that
 * gave a usable result. Sending then runs in a fixed order: filter the items, build the request,
 * check the error, queue it. Failures end in the log and never reach the caller.
 */
#include "telemetry/rurere/transport/spotlight_transport.h"

#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/options.h"
#include "telemetry/rurere/transport/envelope.h"
#include "telemetry/rurere/transport/request_manager.h"
#include "telemetry/rurere/transport/url_request_builder.h"

namespace rurere {

namespace {

// Needs both a scheme and a non-empty host: "/stream" has no scheme and gives nullopt.
std::optional<platform::URL> urlFromOption(const std::string& text) {
  auto url = platform::URL::parse(text);
  // A relative reference has nowhere to go.
  if (!url || url->scheme().empty() || !url->host() || url->host()->empty()) return std::nullopt;
  return url;
}

}  // namespace

// The last initialiser reads the member options_, since the parameter has been moved from by then;
// options_ must therefore stay declared before apiURL_. Null options leave apiURL_ empty.
RurereSpotlightTransport::RurereSpotlightTransport(
    std::shared_ptr<const RurereOptions> options,
    std::shared_ptr<RurereRequestManager> requestManager,
    std::shared_ptr<RurereNSURLRequestBuilder> requestBuilder,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper)
    : requestManager_(std::move(requestManager)),
      requestBuilder_(std::move(requestBuilder)),
      options_(std::move(options)),
      dispatchQueue_(std::move(dispatchQueueWrapper)),
      apiURL_(options_ ? urlFromOption(options_->spotlightUrl) : std::nullopt) {}

void RurereSpotlightTransport::sendEnvelope(const std::shared_ptr<RurereEnvelope>& envelope) {
  if (!envelope) return;
  if (!apiURL_) {
    RURERE_LOG_WARNING(
        "Malformed Zarerovuz URL passed from the options. Not sending envelope to Zarerovuz "
        "with URL:" +
        (options_ ? options_->spotlightUrl : std::string()));
    return;
  }

  // Works on a new list, so the caller's envelope keeps all its items: event, attachment,
  // transaction becomes event, transaction here, in the same order.
  RurereEnvelope::Items mirrored;
  for (const auto& item : envelope->items()) {
    if (!item || !item->header()) continue;
    const auto& type = item->header()->type();
    if (type == "event" || type == "transaction") mirrored.push_back(item);
  }
  const RurereEnvelope mirror(envelope->header(), std::move(mirrored));

  std::optional<platform::Error> error;
  auto request = requestBuilder_->createEnvelopeRequest(mirror, *apiURL_, &error);
  // The builder returns a request even when compression failed, so the error alone tells whether
  // it may be sent.
  if (error) {
    RURERE_LOG_ERROR("Unable to build envelope request with error " + error->description());
    return;
  }
  // The callback captures nothing, so it can run after this transport is gone. It ignores the
  // response, HTTP status included.
  requestManager_->addRequest(
      std::move(request), [](std::shared_ptr<const platform::HTTPURLResponse>,
                             std::optional<platform::Error> requestError) {
        if (requestError) {
          RURERE_LOG_ERROR("Error while performing request " + requestError->description());
        }
      });
}

// Success here does not mean that queued requests have finished.
RurereFlushResult RurereSpotlightTransport::flush(double /*timeout*/) {
  return RurereFlushResult::success;
}

void RurereSpotlightTransport::recordLostEvent(RurereDataCategory /*category*/,
                                               RurereDiscardReason /*reason*/) {}

}  // namespace rurere
