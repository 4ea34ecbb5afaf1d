// MultipartUpload: the upload source of the session's multipart factories.
// It supplies the URL request (the caller's, with the form's Content-Type)
// and, built once on first use and kept for retries, the body: the encoded
// bytes when the form's content is below the memory threshold, else a new
// file in the process's private temporary directory, which the upload
// request removes when it finishes (success, failure or cancellation).
//
// Ownership: the upload owns the form (behind its own lock) and the
// temporary file it made. The session's factories also remove the file when
// the request finishes, whatever the request knew of it (a retry that failed
// before its body was made again); a file made after that is removed when the
// upload is destroyed. Any thread may call; the first caller of createUploadable()
// builds the body, later ones get the same result (or the same error).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "net/core/protected.h"
#include "net/core/uploadable.h"
#include "net/core/url_convertible.h"
#include "net/features/multipart_form_data.h"
#include "platform/foundation/file_manager.h"

namespace pneumatic {

class MultipartUpload final : public UploadConvertible {
 public:
  // `fileManagerOwner` keeps alive the file manager the form was made on, when
  // the form does not outlive it otherwise (the factories make the form on a
  // caller's shared file manager).
  MultipartUpload(std::uint64_t encodingMemoryThreshold, URLRequestConvertible request,
                  std::shared_ptr<MultipartFormData> multipartFormData,
                  std::shared_ptr<const platform::FileManager> fileManagerOwner = nullptr);
  ~MultipartUpload() override;
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  std::uint64_t encodingMemoryThreshold() const { return encodingMemoryThreshold_; }
  const URLRequestConvertible& request() const { return request_; }
  const platform::FileManager& fileManager() const { return fileManager_; }
  // Runs `body` on the form under its lock (nothing that reaches this upload
  // again may run inside).
  template <class F>
  decltype(auto) withMultipartFormData(F&& body) const {
    return multipartFormData_.read(
        [&](const std::shared_ptr<MultipartFormData>& form) -> decltype(auto) {
          return std::forward<F>(body)(*form);
        });
  }

  // The request's URL request with "Content-Type" set to the form's content
  // type (replacing any header of that name, whatever its case). Throws what
  // the request's conversion throws.
  platform::URLRequest asURLRequest() const override;
  // The body, built on the first call: data below the threshold, else a file
  // with shouldRemove set. Throws the build's error, at every call.
  Uploadable createUploadable() const override;
  // Removes the temporary file of the body, if one was made and is still
  // there. The body is not built again: call this once the upload is over.
  void removeTemporaryFile() const;

 private:
  Uploadable build() const;

  const std::uint64_t encodingMemoryThreshold_;
  const URLRequestConvertible request_;
  const std::shared_ptr<const platform::FileManager> fileManagerOwner_;
  const platform::FileManager& fileManager_;
  // The form is changed by encoding (its streams are read, its parts
  // marked), hence mutable behind its lock.
  mutable Protected<std::shared_ptr<MultipartFormData>> multipartFormData_;

  mutable std::mutex resultMutex_;  // held while the body is built
  mutable std::optional<std::variant<Uploadable, std::exception_ptr>> result_;
};

}  // namespace pneumatic
