// The host's and the user's names. Thread-safe.
#pragma once

#include <string>

namespace platform::system {

// The host name (gethostname); empty when it cannot be read.
std::string hostName();

// The short user name of the effective user from the user database
// (getpwuid_r); when the user has no entry, $USER, then $LOGNAME; else empty.
std::string userName();

// The effective user's home directory from the user database (getpwuid_r),
// ignoring $HOME; empty when the user has no entry.
std::string userHomeFromDatabase();

// The host name reduced to characters safe in a file name ([A-Za-z0-9._-],
// others replaced by '_', at most 64 characters); "localhost" when empty.
std::string hostNameForFileName();

}  // namespace platform::system
