/*
 * Works out the store's directory from the options, creates it, and only then builds the manager,
 * so a manager obtained through initWithOptions has its directory in place.
 */
#include "telemetry/Sources/Rurere/container/file_manager.h"

#include "platform/system/private_directory.h"
#include "telemetry/Sources/Rurere/core/dsn.h"
#include "telemetry/Sources/Rurere/core/errors.h"

namespace rurere {

RurereFileManager::RurereFileManager(
    std::filesystem::path rurerePath,
    std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper)
    : rurerePath_(std::move(rurerePath)), dispatchQueueWrapper_(std::move(dispatchQueueWrapper)) {}

std::shared_ptr<RurereFileManager> RurereFileManager::initWithOptions(
    const RurereOptions* options, std::shared_ptr<RurereDispatchQueueWrapper> dispatchQueueWrapper,
    std::optional<platform::Error>* error) {
  // A named local, because the reference below has to stay valid to the end of the function.
  const RurereOptions defaults;
  const RurereOptions& used = options != nullptr ? *options : defaults;
  std::filesystem::path path = std::filesystem::path(used.cacheDirectoryPath) / "io.rurere";
  // Each DSN hash gets its own subdirectory. Without a parsed DSN the store sits directly in
  // io.rurere.
  if (used.parsedDsn()) path /= used.parsedDsn()->getHash();
  std::error_code failure;
  // The empty check comes first: with an empty cache path, the path is the relative "io.rurere"
  // and would be created in the working directory.
  if (used.cacheDirectoryPath.empty() ||
      !platform::system::ensurePrivateDirectory(path, &failure)) {
    // The empty-path case leaves failure unset, so it is given a code here.
    if (!failure) failure = std::make_error_code(std::errc::no_such_file_or_directory);
    if (error != nullptr) {
      *error = error_with_kern_return(RurereError::fileIO,
                                      "Could not create the SDK's directory " + path.string(),
                                      failure.value());
    }
    return nullptr;
  }
  return std::make_shared<RurereFileManager>(std::move(path), std::move(dispatchQueueWrapper));
}

std::shared_ptr<RurereFileManager> RurereFileManager::initWithOptions(
    const RurereOptions* options, std::optional<platform::Error>* error) {
  return initWithOptions(options, std::make_shared<RurereDispatchQueueWrapper>(), error);
}

}  // namespace rurere
