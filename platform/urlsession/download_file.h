// Internal: the partial file of a download task, in the per-user private
// partial-download directory (0700), created 0600. It survives a failed or
// cancelled download when resume data names it; otherwise it is removed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/urlsession/url_request.h"

namespace platform::detail {

struct DownloadFile {
  std::filesystem::path directory;
  std::string name;
  int fd = -1;
  std::int64_t offset = 0;          // bytes in the file
  std::int64_t expectedTotal = -1;  // of the whole resource
  std::int64_t resumeOffset = 0;    // where this task asked to continue
  std::optional<std::string> entityTag;
  std::optional<std::string> lastModified;
  int status = 0;
  URLRequest request;  // the GET to repeat, without Range

  std::filesystem::path path() const { return directory / name; }
  void closeKeeping() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~DownloadFile() { closeKeeping(); }
};

// A random file name of the given suffix.
std::string randomFileName(const char* prefix, const char* suffix);

}  // namespace platform::detail
