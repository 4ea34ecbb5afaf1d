// Where a finished download goes: the options that prepare its place, the
// destination closure type, the default destination and the destination
// named by the server's suggested file name in a standard directory.
//
// The closures hold only immutable values and may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/urlsession/url.h"
#include "platform/urlsession/url_response.h"

namespace pneumatic {

// An option set; operations work bit by bit on rawValue.
struct DownloadRequestOptions {
  std::int64_t rawValue = 0;

  // Create the destination's parent directories before the move.
  static const DownloadRequestOptions createIntermediateDirectories;
  // Remove a file already at the destination before the move.
  static const DownloadRequestOptions removeExistingFile;

  constexpr DownloadRequestOptions() = default;
  constexpr explicit DownloadRequestOptions(std::int64_t raw) : rawValue(raw) {}
  DownloadRequestOptions(std::initializer_list<DownloadRequestOptions> members) {
    for (const auto& member : members) rawValue |= member.rawValue;
  }

  bool isEmpty() const { return rawValue == 0; }
  bool contains(DownloadRequestOptions member) const {
    return (rawValue & member.rawValue) == member.rawValue;
  }
  DownloadRequestOptions unionWith(DownloadRequestOptions other) const {
    return DownloadRequestOptions(rawValue | other.rawValue);
  }
  DownloadRequestOptions intersection(DownloadRequestOptions other) const {
    return DownloadRequestOptions(rawValue & other.rawValue);
  }
  DownloadRequestOptions symmetricDifference(DownloadRequestOptions other) const {
    return DownloadRequestOptions(rawValue ^ other.rawValue);
  }
  DownloadRequestOptions subtracting(DownloadRequestOptions other) const {
    return DownloadRequestOptions(rawValue & ~other.rawValue);
  }
  // Sets the member's bits; true when any of them was missing before.
  bool insert(DownloadRequestOptions member) {
    const bool missing = !contains(member);
    rawValue |= member.rawValue;
    return missing;
  }
  // Clears the member's bits; returns those that were set, or none.
  std::optional<DownloadRequestOptions> remove(DownloadRequestOptions member) {
    const std::int64_t present = rawValue & member.rawValue;
    rawValue &= ~member.rawValue;
    if (present == 0) return std::nullopt;
    return DownloadRequestOptions(present);
  }
  // Sets the member's bits; returns those that were already set, or none.
  std::optional<DownloadRequestOptions> update(DownloadRequestOptions member) {
    const std::int64_t present = rawValue & member.rawValue;
    rawValue |= member.rawValue;
    if (present == 0) return std::nullopt;
    return DownloadRequestOptions(present);
  }

  bool operator==(const DownloadRequestOptions&) const = default;
};

inline constexpr DownloadRequestOptions DownloadRequestOptions::createIntermediateDirectories{1};
inline constexpr DownloadRequestOptions DownloadRequestOptions::removeExistingFile{2};

struct DownloadDestinationResult {
  platform::URL destinationURL;
  DownloadRequestOptions options;
};

// (temporary file URL, response) -> where to move it and how.
using DownloadRequestDestination = std::function<DownloadDestinationResult(
    const platform::URL& temporaryURL, const platform::HTTPURLResponse& response)>;

// The temporary file's directory, with "Pneumatic_" before its name.
platform::URL defaultDestinationURL(const platform::URL& temporaryURL);
// The destination downloads get when the caller gives none; empty options.
const DownloadRequestDestination& defaultDownloadDestination();

// Standard directories and domains, as the file manager names them.
enum class SearchPathDirectory {
  documentDirectory,
  downloadsDirectory,
  cachesDirectory,
  applicationSupportDirectory
};
enum SearchPathDomainMask : unsigned {
  userDomainMask = 1,
  localDomainMask = 2,
  networkDomainMask = 4,
  systemDomainMask = 8,
  allDomainsMask = 0x0ffff,
};
// The directories for a kind and domains: on Linux only the user domain has
// them (XDG directories); other domains give none.
std::vector<platform::URL> urlsForDirectory(SearchPathDirectory directory, unsigned domainMask);

// The first directory URL with the response's suggested file name (one safe
// path component, "Unknown" when nothing safe is left), or the temporary URL
// itself when there is no directory; the given options.
DownloadRequestDestination suggestedDownloadDestination(
    SearchPathDirectory directory = SearchPathDirectory::documentDirectory,
    unsigned domainMask = userDomainMask, DownloadRequestOptions options = {});

}  // namespace pneumatic
