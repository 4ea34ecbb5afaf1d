// The update feed as Pexamo reads it, and version comparison. Pure functions,
// safe from any thread.
//
// The feed is one small JSON document at a URL that the deployment fixes:
//
//   {"version": "1.4.0", "download_page": "https://example.com/pexamo"}
//
// "version" is the newest release, dotted decimal numbers; "download_page" is
// the web page where it can be had. Other members are ignored. The app only
// tells the developer and opens that page in the browser: it never downloads
// or runs anything from the feed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexamo {

// The largest feed document read; a larger reply is refused.
inline constexpr std::size_t kMaxUpdateFeedBytes = 64 * 1024;

struct UpdateFeedEntry {
  std::string version;
  std::string downloadPage;

  friend bool operator==(const UpdateFeedEntry&, const UpdateFeedEntry&) = default;
};

// The components of a dotted decimal version ("1.10.2" gives 1, 10, 2);
// nullopt unless the text is one to eight numbers of at most nine digits
// joined by single dots.
std::optional<std::vector<unsigned long>> parseVersion(std::string_view text);

// Negative, zero or positive as `a` is older than, the same as or newer than
// `b`; missing trailing components count as zero ("1.2" == "1.2.0"). Both must
// be valid versions (parseVersion); an invalid one counts as older than any
// valid one.
int compareVersions(std::string_view a, std::string_view b);

// Why a feed document was refused.
enum class UpdateFeedError { malformed, badVersion, badDownloadPage, tooLarge };

// The feed's entry; nullopt with `error` set when the document is not a JSON
// object with a valid "version" and an https "download_page" without user
// information.
std::optional<UpdateFeedEntry> parseUpdateFeed(std::string_view document,
                                               UpdateFeedError* error = nullptr);

// True when the feed may be fetched from `url`: https, or http to a loopback
// address (127.0.0.0/8, ::1, localhost), without user information. Hosts
// under ".invalid" never resolve: they mean "no feed", as does an empty text.
bool isUsableUpdateFeedURL(std::string_view url);

}  // namespace pexamo
