// UploadRequest: a data request that sends a body with its task: bytes,
// a file or a stream.
//
// Its uploadable (the body source) is made by the session from `upload`
// after the URL request is built and adapted, before each attempt's task; it
// picks the kind of upload task, supplies the body stream when the platform
// asks for one, and a temporary file marked shouldRemove is deleted at
// cleanup. The response is received and serialized as by a DataRequest.
// Threads: as DataRequest; the uploadable has a small lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "net/core/uploadable.h"
#include "net/requests/data_request.h"
#include "platform/foundation/file_manager.h"

namespace pneumatic {

class UploadRequest final : public DataRequest {
 public:
  using Uploadable = pneumatic::Uploadable;

  UploadRequest(UUID id, std::shared_ptr<const UploadConvertible> upload, QueuePtr underlyingQueue,
                QueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                std::shared_ptr<RequestInterceptor> interceptor,
                std::shared_ptr<const platform::FileManager> fileManager,
                std::weak_ptr<RequestDelegate> delegate);

  const std::shared_ptr<const UploadConvertible>& upload() const { return upload_; }
  const platform::FileManager& fileManager() const { return *fileManager_; }
  std::optional<Uploadable> uploadable() const;
  void setUploadable(std::optional<Uploadable> uploadable);

  // On the underlying queue: the session made (or failed to make) the body.
  void didCreateUploadable(Uploadable uploadable);
  void didFailToCreateUploadable(const PNError& error);
  // The body stream of a stream upload (the same one at every call).
  std::shared_ptr<platform::InputStream> inputStream();

  TaskRef createTask(const platform::URLRequest& request, platform::URLSession& session) override;

 protected:
  void reset() override;
  void cleanup() override;

 private:
  std::shared_ptr<UploadRequest> self() {
    return std::static_pointer_cast<UploadRequest>(shared_from_this());
  }

  const std::shared_ptr<const UploadConvertible> upload_;
  const std::shared_ptr<const platform::FileManager> fileManager_;
  mutable std::mutex uploadableMutex_;
  std::optional<Uploadable> uploadable_;
};

// The process's file manager, shared without ownership.
std::shared_ptr<const platform::FileManager> defaultFileManager();

}  // namespace pneumatic
