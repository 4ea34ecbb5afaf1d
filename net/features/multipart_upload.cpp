/*
 * Pairs a caller's URL request with a multipart form and turns the form into something a session
 * can upload. createUploadable() runs build() at most once and stores its outcome, an Uploadable
 * or an exception, in result_; later calls replay that slot. removeTemporaryFile() reads the same
 * slot under the same mutex to find the file to delete, and the destructor ends with it.
 */
#include "net/features/multipart_upload.h"

#include "net/core/fatal.h"
#include "net/core/http_headers.h"
#include "net/features/multipart_body.h"

namespace pneumatic {
namespace {

const MultipartFormData& checkedForm(const std::shared_ptr<MultipartFormData>& form) {
  precondition(form != nullptr, "A MultipartUpload needs a MultipartFormData.");
  return *form;
}

}  // namespace

// Members are initialised in the order the class declares them: fileManager_ reads the form before
// multipartFormData_ takes the pointer. Declaring them the other way round would make
// checkedForm() see a moved-from, null pointer.
MultipartUpload::MultipartUpload(std::uint64_t encodingMemoryThreshold,
                                 URLRequestConvertible request,
                                 std::shared_ptr<MultipartFormData> multipartFormData,
                                 std::shared_ptr<const platform::FileManager> fileManagerOwner)
    : encodingMemoryThreshold_(encodingMemoryThreshold),
      request_(std::move(request)),
      fileManagerOwner_(std::move(fileManagerOwner)),
      fileManager_(checkedForm(multipartFormData).fileManager()),
      multipartFormData_(std::move(multipartFormData)) {}

MultipartUpload::~MultipartUpload() {
  removeTemporaryFile();
}

void MultipartUpload::removeTemporaryFile() const {
  std::lock_guard lock(resultMutex_);
  if (!result_) return;
  const auto* uploadable = std::get_if<Uploadable>(&*result_);
  if (uploadable == nullptr) return;
  if (const auto* file = uploadable->fileValue(); file && file->shouldRemove) {
    const auto path = file->url.filePath();
    // result_ is kept after the removal, so a second call comes here again; the existence check
    // turns it into a no-op.
    if (fileManager_.fileExists(path)) (void)fileManager_.removeItem(path);  // best effort
  }
}

platform::URLRequest MultipartUpload::asURLRequest() const {
  platform::URLRequest urlRequest = request_.asURLRequest();
  const std::string contentType = multipartFormData_.read(
      [](const std::shared_ptr<MultipartFormData>& form) { return form->contentType(); });
  HTTPHeaders headers(urlRequest.allHTTPHeaderFields);
  headers.update("Content-Type", contentType);
  urlRequest.allHTTPHeaderFields = headers.headerFields();
  return urlRequest;
}

Uploadable MultipartUpload::createUploadable() const {
  std::lock_guard lock(resultMutex_);
  if (!result_) {
    try {
      // build() is evaluated before the slot is filled, so when it throws, result_ is still empty
      // and the handler stores the exception.
      result_.emplace(build());
    } catch (...) {
      result_.emplace(std::current_exception());
    }
  }
  if (const auto* error = std::get_if<std::exception_ptr>(&*result_)) {
    std::rethrow_exception(*error);
  }
  return std::get<Uploadable>(*result_);
}

Uploadable MultipartUpload::build() const {
  MultipartBody body = multipartFormData_.read([&](const std::shared_ptr<MultipartFormData>& form) {
    return encodeMultipartBody(*form, encodingMemoryThreshold_);
  });
  if (auto* data = std::get_if<std::vector<std::uint8_t>>(&body.content)) {
    return Uploadable::data(std::move(*data));
  }
  return Uploadable::file(*body.fileURL(), true);
}

}  // namespace pneumatic
