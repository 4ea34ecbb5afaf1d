// The envelope model: the one unit the SDK stores on disk and sends to the
// ingestion service, a header plus an ordered list of items (item header and
// opaque payload). Events, sessions, feedback, client reports, attachments
// and replay recordings become items through the factories below.
//
// Everything is immutable after construction except the header's sentAt,
// which only the transport sets on an envelope it alone holds; so envelopes
// may be passed between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "telemetry/rurere/core/attachment.h"
#include "telemetry/rurere/core/current_date_provider.h"
#include "telemetry/rurere/core/event.h"
#include "telemetry/rurere/core/replay_event.h"
#include "telemetry/rurere/core/rurere_id.h"
#include "telemetry/rurere/core/sdk_info.h"
#include "telemetry/rurere/performance/trace_context.h"
#include "telemetry/rurere/session/rurere_session.h"
#include "telemetry/rurere/transport/client_report.h"
#include "telemetry/rurere/transport/replay_recording.h"
#include "telemetry/rurere/transport/user_feedback.h"

namespace rurere {

class RurereEnvelopeHeader final {
 public:
  // Stores the three values unchanged.
  RurereEnvelopeHeader(std::optional<RurereId> eventId, std::optional<RurereSdkInfo> sdkInfo,
                       std::shared_ptr<const RurereTraceContext> traceContext);
  // With this SDK's name and version, also without an event id.
  static std::shared_ptr<RurereEnvelopeHeader> initWithId(
      std::optional<RurereId> eventId,
      std::shared_ptr<const RurereTraceContext> traceContext = nullptr);
  // initWithId with neither id nor trace context.
  static std::shared_ptr<RurereEnvelopeHeader> empty();

  const std::optional<RurereId>& eventId() const { return eventId_; }
  const std::optional<RurereSdkInfo>& sdkInfo() const { return sdkInfo_; }
  const std::shared_ptr<const RurereTraceContext>& traceContext() const { return traceContext_; }

  std::optional<RurereDate> sentAt;

 private:
  std::optional<RurereId> eventId_;
  std::optional<RurereSdkInfo> sdkInfo_;
  std::shared_ptr<const RurereTraceContext> traceContext_;
};

class RurereEnvelopeItemHeader {
 public:
  RurereEnvelopeItemHeader(std::string type, std::uint64_t length,
                           std::optional<std::string> filename = std::nullopt,
                           std::optional<std::string> contentType = std::nullopt);
  virtual ~RurereEnvelopeItemHeader() = default;

  const std::string& type() const { return type_; }
  std::uint64_t length() const { return length_; }
  const std::optional<std::string>& filename() const { return filename_; }
  const std::optional<std::string>& contentType() const { return contentType_; }

  // "type", "filename" and "content_type" when set, "length" always.
  virtual platform::ValueDictionary serialize() const;

 private:
  std::string type_;
  std::uint64_t length_;
  std::optional<std::string> filename_;
  std::optional<std::string> contentType_;
};

class RurereEnvelopeAttachmentHeader final : public RurereEnvelopeItemHeader {
 public:
  RurereEnvelopeAttachmentHeader(
      std::string type, std::uint64_t length, std::optional<std::string> filename = std::nullopt,
      std::optional<std::string> contentType = std::nullopt,
      RurereAttachmentType attachmentType = RurereAttachmentType::eventAttachment);

  RurereAttachmentType attachmentType() const { return attachmentType_; }

  // The base dictionary plus "attachment_type", always.
  platform::ValueDictionary serialize() const override;

 private:
  RurereAttachmentType attachmentType_;
};

class RurereEnvelopeItem final {
 public:
  using Data = std::vector<std::uint8_t>;

  // The header's length is taken as given; the factories set it from the
  // payload they build.
  RurereEnvelopeItem(std::shared_ptr<const RurereEnvelopeItemHeader> header, Data data);

  // "transaction" for a transaction event, else "event". An event whose
  // dictionary is not valid JSON is replaced by a warning event naming it.
  static std::shared_ptr<const RurereEnvelopeItem> initWithEvent(const RurereEvent& event);
  static std::shared_ptr<const RurereEnvelopeItem> initWithSession(const RurereSession& session);
  static std::shared_ptr<const RurereEnvelopeItem> initWithUserFeedback(
      const RurereUserFeedback& feedback);
  static std::shared_ptr<const RurereEnvelopeItem> initWithClientReport(
      const RurereClientReport& report);
  // nullptr when the attachment is larger than the limit or cannot be read.
  static std::shared_ptr<const RurereEnvelopeItem> initWithAttachment(
      const RurereAttachment& attachment, std::uint64_t maxAttachmentSize);
  // A MessagePack map of the replay event, the recording and the video file;
  // nullptr on failure.
  static std::shared_ptr<const RurereEnvelopeItem> initWithReplayEvent(
      const RurereReplayEvent& replayEvent, const RurereReplayRecording& replayRecording,
      const std::filesystem::path& video);

  const std::shared_ptr<const RurereEnvelopeItemHeader>& header() const { return header_; }
  const Data& data() const { return data_; }

 private:
  std::shared_ptr<const RurereEnvelopeItemHeader> header_;
  Data data_;
};

class RurereEnvelope final {
 public:
  using Items = std::vector<std::shared_ptr<const RurereEnvelopeItem>>;

  RurereEnvelope(std::shared_ptr<RurereEnvelopeHeader> header, Items items);
  RurereEnvelope(std::shared_ptr<RurereEnvelopeHeader> header,
                 std::shared_ptr<const RurereEnvelopeItem> singleItem);

  static std::shared_ptr<RurereEnvelope> initWithId(std::optional<RurereId> eventId, Items items);
  static std::shared_ptr<RurereEnvelope> initWithEvent(const RurereEvent& event);
  static std::shared_ptr<RurereEnvelope> initWithUserFeedback(const RurereUserFeedback& feedback);
  static std::shared_ptr<RurereEnvelope> initWithSession(const RurereSession& session);
  static std::shared_ptr<RurereEnvelope> initWithSessions(
      const std::vector<std::shared_ptr<RurereSession>>& sessions);

  const std::shared_ptr<RurereEnvelopeHeader>& header() const { return header_; }
  const Items& items() const { return items_; }

 private:
  std::shared_ptr<RurereEnvelopeHeader> header_;
  Items items_;
};

}  // namespace rurere
