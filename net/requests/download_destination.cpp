/*
 * Works out where a finished download should go; the closures move nothing themselves but return a
 * URL and options for the caller to act on. The default one stays in the temporary file's
 * directory, while the suggested one joins a standard directory to the name taken from the
 * response.
 */
#include "net/requests/download_destination.h"

#include "platform/system/directories.h"

namespace pneumatic {

platform::URL defaultDestinationURL(const platform::URL& temporaryURL) {
  // For example, /tmp/abc.tmp becomes /tmp/Pneumatic_abc.tmp.
  const std::string name = "Pneumatic_" + temporaryURL.lastPathComponent();
  return temporaryURL.deletingLastPathComponent().appendingPathComponent(name);
}

const DownloadRequestDestination& defaultDownloadDestination() {
  // Built once, on the first call, so the returned reference stays valid afterwards.
  static const DownloadRequestDestination destination = [](const platform::URL& temporaryURL,
                                                           const platform::HTTPURLResponse&) {
    return DownloadDestinationResult{defaultDestinationURL(temporaryURL), {}};
  };
  return destination;
}

std::vector<platform::URL> urlsForDirectory(SearchPathDirectory directory, unsigned domainMask) {
  // Only the user bit counts, so combined masks pass: 0xffff & 1 is 1, but localDomainMask gives 2
  // & 1 = 0 and an empty list.
  if ((domainMask & userDomainMask) == 0) return {};
  namespace sys = platform::system;
  std::filesystem::path path;
  switch (directory) {
    case SearchPathDirectory::documentDirectory:
      path = sys::documentsDirectory();
      break;
    case SearchPathDirectory::downloadsDirectory:
      path = sys::userDirectory("DOWNLOAD").value_or(sys::homeDirectory() / "Downloads");
      break;
    case SearchPathDirectory::cachesDirectory:
      path = sys::cachesDirectory();
      break;
    case SearchPathDirectory::applicationSupportDirectory:
      path = sys::dataDirectory();
      break;
  }
  // An empty path means no directory was found; callers get an empty list rather than a URL made
  // from nothing.
  if (path.empty()) return {};
  return {platform::URL::fileURL(path)};
}

DownloadRequestDestination suggestedDownloadDestination(SearchPathDirectory directory,
                                                        unsigned domainMask,
                                                        DownloadRequestOptions options) {
  // Captures by value; the directory is looked up at each call, not when the closure is made.
  return [directory, domainMask, options](const platform::URL& temporaryURL,
                                          const platform::HTTPURLResponse& response) {
    const auto directories = urlsForDirectory(directory, domainMask);
    if (directories.empty()) return DownloadDestinationResult{temporaryURL, options};
    // The name comes from the server: it is reduced to one safe component so
    // that it cannot point outside the chosen directory.
    const std::string name =
        platform::safeFileName(response.suggestedFilename()).value_or("Unknown");
    return DownloadDestinationResult{directories.front().appendingPathComponent(name), options};
  };
}

}  // namespace pneumatic
