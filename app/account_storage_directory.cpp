/*
 * Picks the directory for the account library's files in two steps: the documents location comes
 * first, and a filesystem_error there leads on to the user's private directory.
 */
#include "app/account_storage_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/system/directories.h"
#include "platform/system/private_directory.h"

namespace pexamo {

std::filesystem::path authStorageDirectory() {
  const std::filesystem::path documents = platform::system::documentsDirectory();
  const std::filesystem::path auth = documents / "Auth";
  std::filesystem::create_directories(documents);
  // The mode is given at creation, so the directory is at no moment open to others. EEXIST passes
  // because an earlier call or another process may have made it.
  if (::mkdir(auth.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::filesystem::filesystem_error("cannot create the storage directory", auth,
                                            std::error_code(errno, std::generic_category()));
  }
  // mkdir reports EEXIST for a plain file of that name too; this check tells the two apart.
  if (!std::filesystem::is_directory(auth)) {
    throw std::filesystem::filesystem_error("cannot create the storage directory", auth,
                                            std::make_error_code(std::errc::not_a_directory));
  }
  return auth;
}

std::filesystem::path accountStorageDirectory() {
  try {
    return authStorageDirectory();
  } catch (const std::filesystem::filesystem_error&) {
    // Dropped on purpose: the private fallback serves as well.
  }
  std::error_code error;
  const std::filesystem::path base = platform::system::userPrivateDirectory(&error);
  // An empty path is the failure signal here; the reason is in the error code.
  if (base.empty()) throw std::system_error(error, "no private directory for the account storage");
  const std::filesystem::path auth = base / "Auth";
  if (!platform::system::ensurePrivateDirectory(auth, &error)) {
    throw std::system_error(error, "no private directory for the account storage");
  }
  return auth;
}

}  // namespace pexamo
