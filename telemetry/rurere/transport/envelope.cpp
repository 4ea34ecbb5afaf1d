/*
 * Builds envelopes and their items from events, sessions, feedback, client reports, attachments
 * and replays. Each item factory first produces the payload bytes, then a header carrying their
 * count, then the item that owns both. Events, feedback and reports always yield an item, even
 * when their JSON fails, whereas attachments and replays can yield nullptr, which a caller must
 * check before building an envelope. The envelope factories wrap finished items with a header that
 * names this SDK.
 */
#include "telemetry/rurere/transport/envelope.h"

#include <limits>
#include <system_error>

#include "platform/system/file_io.h"
#include "telemetry/rurere/core/log.h"
#include "telemetry/rurere/core/message.h"
#include "telemetry/rurere/transport/msgpack_serializer.h"
#include "telemetry/rurere/transport/serialization.h"

namespace rurere {
namespace {

// Has no failure result, unlike the checked conversion in jsonItem; it serves sessions and the
// replacement for an event that failed that check.
RurereEnvelopeItem::Data jsonBytes(const platform::ValueDictionary& dictionary) {
  const std::string text = platform::Value(dictionary).dumpJSON();
  return RurereEnvelopeItem::Data(text.begin(), text.end());
}

// Never returns nullptr: a dictionary that cannot be converted is logged and becomes an item with
// an empty payload and length 0.
std::shared_ptr<const RurereEnvelopeItem> jsonItem(std::string type,
                                                   const platform::ValueDictionary& dictionary,
                                                   std::string_view failureMessage) {
  auto data = RurereSerialization::dataWithJSONObject(dictionary);
  if (!data) {
    RURERE_LOG_ERROR(std::string(failureMessage));
    data.emplace();
  }
  // The size has to be read here, before the next statement moves the bytes away.
  auto header = std::make_shared<const RurereEnvelopeItemHeader>(std::move(type), data->size());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(*data));
}

// Reads without a size cap, so a caller that has a limit must check the file's size first.
std::optional<RurereEnvelopeItem::Data> readBytes(const std::filesystem::path& path) {
  const auto text = platform::system::readWholeFile(path, std::numeric_limits<std::size_t>::max());
  if (!text) return std::nullopt;
  return RurereEnvelopeItem::Data(text->begin(), text->end());
}

}  // namespace

RurereEnvelopeHeader::RurereEnvelopeHeader(std::optional<RurereId> eventId,
                                           std::optional<RurereSdkInfo> sdkInfo,
                                           std::shared_ptr<const RurereTraceContext> traceContext)
    : eventId_(eventId), sdkInfo_(std::move(sdkInfo)), traceContext_(std::move(traceContext)) {}

// Leaves sentAt unset; the header is returned non-const so that it can be filled in later.
std::shared_ptr<RurereEnvelopeHeader> RurereEnvelopeHeader::initWithId(
    std::optional<RurereId> eventId, std::shared_ptr<const RurereTraceContext> traceContext) {
  return std::make_shared<RurereEnvelopeHeader>(
      eventId, RurereSdkInfo(RurereMeta::sdkName(), RurereMeta::versionString()),
      std::move(traceContext));
}

std::shared_ptr<RurereEnvelopeHeader> RurereEnvelopeHeader::empty() {
  return initWithId(std::nullopt);
}

RurereEnvelopeItemHeader::RurereEnvelopeItemHeader(std::string type, std::uint64_t length,
                                                   std::optional<std::string> filename,
                                                   std::optional<std::string> contentType)
    : type_(std::move(type)),
      length_(length),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)) {}

// Writes the length stored at construction; nothing here compares it with a payload.
platform::ValueDictionary RurereEnvelopeItemHeader::serialize() const {
  platform::ValueDictionary result;
  result.set("type", type_);
  if (filename_) result.set("filename", *filename_);
  if (contentType_) result.set("content_type", *contentType_);
  result.set("length", length_);
  return result;
}

RurereEnvelopeAttachmentHeader::RurereEnvelopeAttachmentHeader(
    std::string type, std::uint64_t length, std::optional<std::string> filename,
    std::optional<std::string> contentType, RurereAttachmentType attachmentType)
    : RurereEnvelopeItemHeader(std::move(type), length, std::move(filename),
                               std::move(contentType)),
      attachmentType_(attachmentType) {}

platform::ValueDictionary RurereEnvelopeAttachmentHeader::serialize() const {
  auto result = RurereEnvelopeItemHeader::serialize();
  result.set("attachment_type", attachment_type_name(attachmentType_));
  return result;
}

RurereEnvelopeItem::RurereEnvelopeItem(std::shared_ptr<const RurereEnvelopeItemHeader> header,
                                       Data data)
    : header_(std::move(header)), data_(std::move(data)) {}

std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithEvent(
    const RurereEvent& event) {
  // The serialized event moves into the value that is written out: a copy
  // of a dictionary holding every thread's frames costs as much as the
  // writing.
  auto data = RurereSerialization::dataWithJSONValue(platform::Value(event.serialize()));
  // The replacement starts from a new event and takes over just the message text, release,
  // environment, platform and timestamp, so the content that broke the conversion, such as odd
  // values in extra dictionaries, stays behind. The result is never empty after this block, which
  // the dereferences below rely on.
  if (!data) {
    RurereEvent replacement(RurereEventLevel::warning);
    replacement.message = std::make_shared<RurereMessage>(
        "JSON conversion error for event with message: '" +
        (event.message ? event.message->description() : std::string("(null)")) + "'");
    replacement.releaseName = event.releaseName;
    replacement.environment = event.environment;
    replacement.platform = event.platform;
    replacement.timestamp = event.timestamp;
    data = jsonBytes(replacement.serialize());
  }
  // Any type other than "transaction" is sent as "event".
  std::string type = event.type == "transaction" ? "transaction" : "event";
  auto header = std::make_shared<const RurereEnvelopeItemHeader>(std::move(type), data->size());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(*data));
}

std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithSession(
    const RurereSession& session) {
  auto data = jsonBytes(session.serialize());
  auto header = std::make_shared<const RurereEnvelopeItemHeader>("session", data.size());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(data));
}

std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithUserFeedback(
    const RurereUserFeedback& feedback) {
  return jsonItem("user_report", feedback.serialize(), "Couldn't serialize user feedback.");
}

std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithClientReport(
    const RurereClientReport& report) {
  return jsonItem("client_report", report.serialize(), "Couldn't serialize client report.");
}

// Bytes held in memory take precedence over a path, which is looked at only when there are none.
// Both routes apply the same inclusive limit: with a maximum of 100, an attachment of 100 bytes is
// kept and one of 101 is dropped.
std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithAttachment(
    const RurereAttachment& attachment, std::uint64_t maxAttachmentSize) {
  std::optional<Data> data;
  if (attachment.data()) {
    const auto size = attachment.data()->size();
    if (size > maxAttachmentSize) {
      RURERE_LOG_DEBUG("Dropping attachment with filename '" + attachment.filename() +
                       "', because the size of the passed data with " + std::to_string(size) +
                       " bytes is bigger than the maximum allowed attachment size of " +
                       std::to_string(maxAttachmentSize) + " bytes.");
      return nullptr;
    }
    // Copied, not moved, because the attachment is const and keeps its own bytes.
    data = *attachment.data();
  } else if (attachment.path()) {
    const std::filesystem::path path(*attachment.path());
    // The error_code form reports a missing or unreadable file as a value, so it ends in a log
    // line and nullptr, not an exception.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
      RURERE_LOG_ERROR("Couldn't check file size of attachment with path: " + *attachment.path() +
                       ". Error: " + error.message());
      return nullptr;
    }
    // Checked before reading, so a file found to be too large is never loaded into memory.
    if (size > maxAttachmentSize) {
      RURERE_LOG_DEBUG("Dropping attachment, because the size of the it located at '" +
                       *attachment.path() + "' with " + std::to_string(size) +
                       " bytes is bigger than the maximum allowed attachment size of " +
                       std::to_string(maxAttachmentSize) + " bytes.");
      return nullptr;
    }
    data = readBytes(path);
  }
  // Reached with no data when the attachment has neither bytes nor path, or when the file could be
  // measured but not read.
  if (!data) {
    RURERE_LOG_ERROR("Couldn't init Attachment.");
    return nullptr;
  }
  // The length comes from the bytes actually read, not from the earlier size check, so header and
  // payload agree even if the file changed in between.
  auto header = std::make_shared<const RurereEnvelopeAttachmentHeader>(
      "attachment", data->size(), attachment.filename(), attachment.contentType(),
      attachment.attachmentType());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(*data));
}

// Packs three entries into a temporary file, reads that file back as the payload and deletes it.
// The video itself is left in place.
std::shared_ptr<const RurereEnvelopeItem> RurereEnvelopeItem::initWithReplayEvent(
    const RurereReplayEvent& replayEvent, const RurereReplayRecording& replayRecording,
    const std::filesystem::path& video) {
  auto eventData = RurereSerialization::dataWithJSONObject(replayEvent.serialize());
  auto recordingData = RurereSerialization::dataWithReplayRecording(replayRecording);
  auto temporary = video;
  // The temporary sits beside the video under the same stem: "replays/3.mp4" is packed through
  // "replays/3.dat". The directory must therefore be writable, and two videos that differ only in
  // extension must not be packed at the same time.
  temporary.replace_extension("dat");

  // A replay event that cannot be converted to JSON contributes empty bytes, so the map keeps its
  // three keys.
  const RurereMsgPackSerializer::Entries entries = {
      {"replay_event", std::make_shared<const RurereStreamableData>(eventData.value_or(Data()))},
      {"replay_recording", std::make_shared<const RurereStreamableData>(std::move(recordingData))},
      {"replay_video", std::make_shared<const RurereStreamableFile>(video)},
  };
  std::error_code removeError;
  if (!RurereMsgPackSerializer::serializeDictionaryToMessagePack(entries, temporary)) {
    RURERE_LOG_ERROR("Could not create MessagePack for session replay envelope item.");
    // A partial map is of no use to anyone; do not leave it beside the video.
    std::filesystem::remove(temporary, removeError);
    return nullptr;
  }
  // Must precede the removal. Once the bytes are in memory, failing to delete the file is only
  // logged and does not cost the item.
  auto data = readBytes(temporary);
  // remove returns false without an error when the file was already gone, hence both tests; the
  // logged message then carries no real cause.
  if (!std::filesystem::remove(temporary, removeError) || removeError) {
    RURERE_LOG_ERROR("Cound not delete temporary replay content from disk: " +
                     removeError.message());
  }
  // Tested after the removal, so the temporary is deleted even when reading it back failed.
  if (!data) {
    RURERE_LOG_ERROR("Could not create MessagePack for session replay envelope item.");
    return nullptr;
  }
  auto header = std::make_shared<const RurereEnvelopeItemHeader>("replay_video", data->size());
  return std::make_shared<const RurereEnvelopeItem>(std::move(header), std::move(*data));
}

RurereEnvelope::RurereEnvelope(std::shared_ptr<RurereEnvelopeHeader> header, Items items)
    : header_(std::move(header)), items_(std::move(items)) {}

// Stores the pointer as it is, so a nullptr from the attachment or replay factory would become a
// null entry in the list.
RurereEnvelope::RurereEnvelope(std::shared_ptr<RurereEnvelopeHeader> header,
                               std::shared_ptr<const RurereEnvelopeItem> singleItem)
    : header_(std::move(header)), items_{std::move(singleItem)} {}

std::shared_ptr<RurereEnvelope> RurereEnvelope::initWithId(std::optional<RurereId> eventId,
                                                           Items items) {
  return std::make_shared<RurereEnvelope>(RurereEnvelopeHeader::initWithId(eventId),
                                          std::move(items));
}

// The header repeats the event's own id, so the envelope can be matched to its event without
// parsing the payload.
std::shared_ptr<RurereEnvelope> RurereEnvelope::initWithEvent(const RurereEvent& event) {
  return initWithId(event.eventId, {RurereEnvelopeItem::initWithEvent(event)});
}

std::shared_ptr<RurereEnvelope> RurereEnvelope::initWithUserFeedback(
    const RurereUserFeedback& feedback) {
  return initWithId(feedback.eventId, {RurereEnvelopeItem::initWithUserFeedback(feedback)});
}

// Sessions are not tied to one event, so the header has no event id but still names the SDK.
std::shared_ptr<RurereEnvelope> RurereEnvelope::initWithSession(const RurereSession& session) {
  return initWithId(std::nullopt, {RurereEnvelopeItem::initWithSession(session)});
}

// Puts all sessions into one envelope, one item each and in the given order. No pointer may be
// null, since each is dereferenced; an empty list gives an envelope without items.
std::shared_ptr<RurereEnvelope> RurereEnvelope::initWithSessions(
    const std::vector<std::shared_ptr<RurereSession>>& sessions) {
  Items items;
  items.reserve(sessions.size());
  for (const auto& session : sessions)
    items.push_back(RurereEnvelopeItem::initWithSession(*session));
  return initWithId(std::nullopt, std::move(items));
}

}  // namespace rurere
