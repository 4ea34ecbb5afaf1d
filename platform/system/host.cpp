/*
 * Looks up the host name with gethostname and the effective user's name and home in the user
 * database. Both user functions share effectiveUserRecord, which copies the entry out of a
 * temporary buffer; only userName goes on to environment variables. Failures end in empty strings,
 * except for the file-name form of the host name.
 */
#include "platform/system/host.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/system/environment.h"

namespace platform::system {

std::string hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // Keeping the last byte out of the call leaves it zero, so a truncated name still ends properly.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return std::string(buffer);
}

namespace {

struct UserRecord {
  std::string name;
  std::string home;
};

std::optional<UserRecord> effectiveUserRecord() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t capacity = size > 0 ? static_cast<std::size_t>(size) : 1024;
  // The size from sysconf is only a hint. ERANGE doubles it (1024, 2048, 4096 and so on), and
  // beyond 1 MiB the user counts as having no entry.
  while (capacity <= (1u << 20)) {
    std::vector<char> buffer(capacity);
    passwd entry{};
    passwd* result = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE) {
      capacity *= 2;
      continue;
    }
    if (rc != 0 || result == nullptr) return std::nullopt;
    // pw_name and pw_dir point into buffer, which ends with this pass, so they are copied into
    // strings here.
    return UserRecord{result->pw_name != nullptr ? result->pw_name : "",
                      result->pw_dir != nullptr ? result->pw_dir : ""};
  }
  return std::nullopt;
}

}  // namespace

std::string userName() {
  if (auto record = effectiveUserRecord(); record && !record->name.empty()) {
    return std::move(record->name);
  }
  for (const auto* name : {"USER", "LOGNAME"}) {
    if (auto value = nonEmptyVariable(processEnvironment(), name)) return std::move(*value);
  }
  return {};
}

std::string userHomeFromDatabase() {
  auto record = effectiveUserRecord();
  return record ? std::move(record->home) : std::string();
}

std::string hostNameForFileName() {
  std::string name = hostName();
  if (name.size() > 64) name.resize(64);
  for (char& c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!safe) c = '_';
  }
  // These two names pass the character test but refer to directories.
  if (name.empty() || name == "." || name == "..") name = "localhost";
  return name;
}

}  // namespace platform::system
