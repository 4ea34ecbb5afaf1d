/*
 * Builds attachments along two routes that fill different members. The public constructor sets the
 * bytes and leaves the path absent; both initWithPath overloads end in the longer one, which sets
 * the path and leaves the bytes null. Nothing here opens the file, so a wrong path goes unnoticed
 * at this point.
 */
#include "telemetry/rurere/core/attachment.h"

namespace rurere {

std::string attachment_type_name(RurereAttachmentType type) {
  return type == RurereAttachmentType::viewHierarchy ? "event.view_hierarchy" : "event.attachment";
}

RurereAttachmentType attachment_type_from_name(std::string_view name) {
  return name == "event.view_hierarchy" ? RurereAttachmentType::viewHierarchy
                                        : RurereAttachmentType::eventAttachment;
}

RurereAttachment::RurereAttachment(std::shared_ptr<const Data> data, std::string filename,
                                   std::optional<std::string> contentType,
                                   RurereAttachmentType attachmentType)
    : data_(std::move(data)),
      filename_(std::move(filename)),
      contentType_(std::move(contentType)),
      attachmentType_(attachmentType) {}

RurereAttachment RurereAttachment::initWithPath(std::string path) {
  // Trailing slashes are dropped for the name alone, and path_ keeps them: "/tmp/logs/" is viewed
  // as "/tmp/logs" and gives "logs". A lone "/" is its own name. The view points into path, so the
  // name must be copied out before path is moved.
  std::string_view view(path);
  while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
  const auto slash = view.find_last_of('/');
  std::string filename(
      slash == std::string_view::npos || view.size() == 1 ? view : view.substr(slash + 1));
  return initWithPath(std::move(path), std::move(filename));
}

RurereAttachment RurereAttachment::initWithPath(std::string path, std::string filename,
                                                std::optional<std::string> contentType,
                                                RurereAttachmentType attachmentType) {
  RurereAttachment attachment;
  attachment.path_ = std::move(path);
  attachment.filename_ = std::move(filename);
  attachment.contentType_ = std::move(contentType);
  attachment.attachmentType_ = attachmentType;
  return attachment;
}

}  // namespace rurere
