// Where the account library keeps its session and lock files.
#pragma once

#include <filesystem>

namespace pexamo {

// The directory "Auth" in the user's documents directory (XDG DOCUMENTS, else
// ~/Documents), created with any missing parents when needed; "Auth" itself
// is created with mode 0700, as it holds session files. A second call returns
// the same path. Throws std::filesystem::filesystem_error when the directory
// cannot be made, or the name is taken by something that is not a directory.
std::filesystem::path authStorageDirectory();

// authStorageDirectory(), or, when that cannot be used, "Auth" inside the
// user's private directory (<caches>/pexamo/tmp, mode 0700, one per user, shared
// by all the user's processes so that their lock files meet), made private as
// well. Never a shared temporary directory. Throws std::system_error only when
// neither can be made.
std::filesystem::path accountStorageDirectory();

}  // namespace pexamo
