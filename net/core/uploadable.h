// The body source of an upload, and the interfaces that produce one.
//
// Uploadable is a value: bytes in memory (shared, never copied: copies of the
// uploadable and the platform task all refer to the same bytes), a file (which the request deletes
// after the upload when shouldRemove is set) or an input stream (shared with
// the platform task that reads it). UploadableConvertible makes one, possibly
// failing; UploadConvertible adds the URL request the upload goes with.
#pragma once

#include <memory>
#include <variant>

#include "net/core/pn_error.h"
#include "platform/foundation/stream.h"
#include "platform/urlsession/url.h"
#include "platform/urlsession/url_request.h"

namespace pneumatic {

class Uploadable final {
 public:
  enum class Kind { data, file, stream };
  struct File {
    platform::URL url;
    bool shouldRemove = false;
  };

  static Uploadable data(Bytes bytes) {
    return Uploadable(std::make_shared<const Bytes>(std::move(bytes)));
  }
  static Uploadable data(std::shared_ptr<const Bytes> bytes) {
    return Uploadable(bytes ? std::move(bytes) : std::make_shared<const Bytes>());
  }
  static Uploadable file(platform::URL url, bool shouldRemove) {
    return Uploadable(File{std::move(url), shouldRemove});
  }
  static Uploadable stream(std::shared_ptr<platform::InputStream> stream) {
    return Uploadable(std::move(stream));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // nullptr when the uploadable is of another kind.
  const Bytes* bytes() const {
    const auto* shared = std::get_if<std::shared_ptr<const Bytes>>(&value_);
    return shared ? shared->get() : nullptr;
  }
  // The shared bytes; nullptr when the uploadable is of another kind.
  std::shared_ptr<const Bytes> sharedBytes() const {
    const auto* shared = std::get_if<std::shared_ptr<const Bytes>>(&value_);
    return shared ? *shared : nullptr;
  }
  const File* fileValue() const { return std::get_if<File>(&value_); }
  const std::shared_ptr<platform::InputStream>* streamValue() const {
    return std::get_if<std::shared_ptr<platform::InputStream>>(&value_);
  }

  // "data(N bytes)", "file(<url>, shouldRemove: true)", "stream".
  std::string description() const;

 private:
  using Value =
      std::variant<std::shared_ptr<const Bytes>, File, std::shared_ptr<platform::InputStream>>;
  explicit Uploadable(Value value) : value_(std::move(value)) {}
  Value value_;
};

class UploadableConvertible {
 public:
  virtual ~UploadableConvertible() = default;
  // The body source, or what making it throws.
  virtual Uploadable createUploadable() const = 0;
};

// An uploadable that is already made: createUploadable() returns it unchanged.
class ReadyUploadable final : public UploadableConvertible {
 public:
  explicit ReadyUploadable(Uploadable uploadable) : uploadable_(std::move(uploadable)) {}
  Uploadable createUploadable() const override { return uploadable_; }

 private:
  Uploadable uploadable_;
};

class UploadConvertible : public UploadableConvertible {
 public:
  // The URL request the upload is sent with, or what making it throws.
  virtual platform::URLRequest asURLRequest() const = 0;
};

}  // namespace pneumatic
