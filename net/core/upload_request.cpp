/*
 * Carries an upload's body source from its creation to the task that sends it, and on to cleanup.
 * didCreateUploadable stores the source under its own mutex, createTask picks the platform task by
 * its kind, and inputStream hands out the stream of a stream upload. reset clears the source, so a
 * new one must be stored before createTask runs again; cleanup deletes a file marked for removal.
 */
#include "net/core/upload_request.h"

#include "net/core/fatal.h"
#include "platform/runtime/no_destructor.h"
#include "platform/urlsession/url_session.h"

namespace pneumatic {

// The shared values here are never destroyed: requests still run on other
// threads while the process exits.
std::shared_ptr<const platform::FileManager> defaultFileManager() {
  // The deleter does nothing because the manager is not owned here; the pointer only lends it out.
  static const platform::NoDestructor<std::shared_ptr<const platform::FileManager>> manager(
      &platform::FileManager::defaultManager(), [](const platform::FileManager*) {});
  return manager.get();
}

std::string Uploadable::description() const {
  switch (kind()) {
    case Kind::data:
      return "data(" + std::to_string(bytes()->size()) + " bytes)";
    case Kind::file:
      return "file(" + fileValue()->url.absoluteString() +
             ", shouldRemove: " + (fileValue()->shouldRemove ? "true" : "false") + ")";
    case Kind::stream:
      return "stream";
  }
  return "stream";
}

// The base class is initialized before the members, so `upload` is copied into it and only
// afterwards moved into upload_. A null fileManager is replaced by the process's own, so that
// fileManager() has an object to refer to.
UploadRequest::UploadRequest(UUID id, std::shared_ptr<const UploadConvertible> upload,
                             QueuePtr underlyingQueue, QueuePtr serializationQueue,
                             std::shared_ptr<EventMonitor> eventMonitor,
                             std::shared_ptr<RequestInterceptor> interceptor,
                             std::shared_ptr<const platform::FileManager> fileManager,
                             std::weak_ptr<RequestDelegate> delegate)
    : DataRequest(id, URLRequestConvertible(upload), std::move(underlyingQueue),
                  std::move(serializationQueue), std::move(eventMonitor), std::move(interceptor),
                  std::move(delegate)),
      upload_(std::move(upload)),
      fileManager_(fileManager ? std::move(fileManager) : defaultFileManager()) {}

// Returns a copy, so callers can inspect it without holding the lock.
std::optional<Uploadable> UploadRequest::uploadable() const {
  std::lock_guard lock(uploadableMutex_);
  return uploadable_;
}

void UploadRequest::setUploadable(std::optional<Uploadable> uploadable) {
  std::lock_guard lock(uploadableMutex_);
  uploadable_ = std::move(uploadable);
}

void UploadRequest::didCreateUploadable(Uploadable uploadable) {
  // Stored before the monitor is told, so a monitor that reads uploadable() finds the new value.
  setUploadable(uploadable);
  withEventMonitor([&](EventMonitor& m) { m.requestDidCreateUploadable(self(), uploadable); });
}

void UploadRequest::didFailToCreateUploadable(const PNError& error) {
  setError(error);
  withEventMonitor(
      [&](EventMonitor& m) { m.requestDidFailToCreateUploadableWithError(self(), error); });
  retryOrFinish(error);
}

std::shared_ptr<platform::InputStream> UploadRequest::inputStream() {
  const auto current = uploadable();
  precondition(current.has_value(),
               "Attempting to access the input stream but the uploadable doesn't exist.");
  const auto* stream = current->streamValue();
  precondition(stream != nullptr,
               "Attempted to access the stream of an UploadRequest that wasn't created with one.");
  withEventMonitor([&](EventMonitor& m) { m.requestDidProvideInputStream(self(), *stream); });
  return *stream;
}

Request::TaskRef UploadRequest::createTask(const platform::URLRequest& request,
                                           platform::URLSession& session) {
  const auto current = uploadable();
  precondition(current.has_value(),
               "Attempting to create a URLSessionUploadTask when Uploadable value doesn't exist.");
  const auto task = [&]() -> std::shared_ptr<platform::URLSessionUploadTask> {
    switch (current->kind()) {
      case Uploadable::Kind::data:
        return session.uploadTask(request, current->sharedBytes());
      case Uploadable::Kind::file:
        return session.uploadTask(request, current->fileValue()->url);
      case Uploadable::Kind::stream:
        // No body is passed here: the stream is supplied separately through inputStream().
        return session.uploadTaskWithStreamedRequest(request);
    }
    // Reached only for a kind outside the three above; the null check below allows for it.
    return nullptr;
  }();
  // The reply's body is kept whole, as a data request's.
  if (task) task->setKeepsWholeBody(true);
  return task;
}

void UploadRequest::reset() {
  setUploadable(std::nullopt);
  DataRequest::reset();
}

void UploadRequest::cleanup() {
  if (const auto current = uploadable()) {
    // For bytes and streams fileValue() is null, so only a file with shouldRemove set is deleted.
    if (const auto* file = current->fileValue(); file && file->shouldRemove) {
      (void)fileManager_->removeItem(file->url.filePath());  // a failure changes nothing
    }
  }
  DataRequest::cleanup();
}

}  // namespace pneumatic
