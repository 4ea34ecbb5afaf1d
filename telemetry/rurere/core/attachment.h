// RurereAttachment: a file sent beside an event, as bytes in memory or as a
// path read when its envelope item is built. Immutable; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rurere {

enum class RurereAttachmentType : std::int64_t {
  eventAttachment = 0,
  viewHierarchy = 1,
};

// "event.view_hierarchy" for 1, "event.attachment" otherwise.
std::string attachment_type_name(RurereAttachmentType type);
// 1 for exactly "event.view_hierarchy", 0 otherwise.
RurereAttachmentType attachment_type_from_name(std::string_view name);

class RurereAttachment final {
 public:
  using Data = std::vector<std::uint8_t>;

  RurereAttachment(std::shared_ptr<const Data> data, std::string filename,
                   std::optional<std::string> contentType = std::nullopt,
                   RurereAttachmentType attachmentType = RurereAttachmentType::eventAttachment);
  // The file name is the path's last component.
  static RurereAttachment initWithPath(std::string path);
  static RurereAttachment initWithPath(
      std::string path, std::string filename, std::optional<std::string> contentType = std::nullopt,
      RurereAttachmentType attachmentType = RurereAttachmentType::eventAttachment);

  const std::shared_ptr<const Data>& data() const { return data_; }
  const std::optional<std::string>& path() const { return path_; }
  const std::string& filename() const { return filename_; }
  const std::optional<std::string>& contentType() const { return contentType_; }
  RurereAttachmentType attachmentType() const { return attachmentType_; }

 private:
  RurereAttachment() = default;

  std::shared_ptr<const Data> data_;
  std::optional<std::string> path_;
  std::string filename_;
  std::optional<std::string> contentType_;
  RurereAttachmentType attachmentType_ = RurereAttachmentType::eventAttachment;
};

}  // namespace rurere
