// Download destinations and their options.
#include "net/requests/download_destination.h"

#include <gtest/gtest.h>

#include "platform/system/directories.h"

namespace pneumatic {
namespace {

using platform::URL;
using Options = DownloadRequestOptions;

// The parse result is dereferenced unchecked, so each caller has to pass text that parses as a
// URL. The status is fixed at 200.
platform::HTTPURLResponse response(const char* url, platform::HTTPHeaderFields headers = {}) {
  return platform::HTTPURLResponse(*URL::parse(url), 200, "HTTP/1.1", std::move(headers));
}

TEST(DownloadOptions, SetOperations) {
  // The raw values are bits: 1 for createIntermediateDirectories and 2 for removeExistingFile, so
  // the set of both is 3.
  Options both{Options::createIntermediateDirectories, Options::removeExistingFile};
  EXPECT_EQ(both.rawValue, 3);
  // Removal returns the member taken out, and nullopt once it is no longer there.
  EXPECT_EQ(both.remove(Options::createIntermediateDirectories),
            Options::createIntermediateDirectories);
  EXPECT_EQ(both.rawValue, 2);
  EXPECT_EQ(both.remove(Options::createIntermediateDirectories), std::nullopt);
  EXPECT_TRUE(both.insert(Options::createIntermediateDirectories));
  EXPECT_FALSE(both.insert(Options::createIntermediateDirectories));
  // Both bits are set again here, so update finds the member present and hands it back.
  EXPECT_EQ(both.update(Options::removeExistingFile), Options::removeExistingFile);
  // A raw bit without a named option, such as 8, is kept as given.
  EXPECT_EQ(Options(8).rawValue, 8);
  EXPECT_EQ(Options().rawValue, 0);
  // These three return new sets: 3 ^ 2 is 1, 3 without 2 is 1, and 3 & 2 is 2. The last would give
  // 0 if an earlier call had changed the set.
  EXPECT_EQ(both.symmetricDifference(Options::removeExistingFile).rawValue, 1);
  EXPECT_EQ(both.subtracting(Options::removeExistingFile).rawValue, 1);
  EXPECT_EQ(both.intersection(Options::removeExistingFile).rawValue, 2);
}

TEST(DownloadDestination, DefaultIsBesideTheTemporaryFile) {
  const URL temporary = URL::fileURL("/tmp/dir/CFNetworkDownload_X.tmp");
  const auto result = defaultDownloadDestination()(temporary, response("https://e.test/f"));
  // The directory stays the same and only the file name gains a prefix.
  EXPECT_EQ(result.destinationURL.filePath(), "/tmp/dir/Pneumatic_CFNetworkDownload_X.tmp");
  EXPECT_TRUE(result.options.isEmpty());
}

TEST(DownloadDestination, SuggestedNameInAUserDirectoryIsOneSafeComponent) {
  const URL temporary = URL::fileURL("/tmp/t.tmp");
  const auto documents = platform::system::documentsDirectory();
  const Options options{Options::removeExistingFile};
  const auto destination =
      suggestedDownloadDestination(SearchPathDirectory::documentDirectory, userDomainMask, options);
  const auto named = destination(
      temporary, response("https://e.test/f",
                          {{"Content-Disposition", "attachment; filename=\"../../.bashrc\""}}));
  // The directory parts and the leading dot of the suggested name are both dropped, so the result
  // cannot climb out of the documents directory or become a hidden file.
  EXPECT_EQ(named.destinationURL.filePath(), documents / "bashrc");
  EXPECT_EQ(named.options, options);
  // Here the URL path itself ends in "..". The substitute name is left open: it only has to sit
  // directly in the documents directory.
  const auto unknown = destination(temporary, response("https://e.test/..", {}));
  EXPECT_EQ(unknown.destinationURL.filePath().parent_path(), documents);
  EXPECT_NE(unknown.destinationURL.filePath().filename(), "..");

  const auto local =
      suggestedDownloadDestination(SearchPathDirectory::documentDirectory, localDomainMask, {});
  // With this mask the destination falls back to the temporary URL itself, without the prefix the
  // default destination adds.
  EXPECT_EQ(local(temporary, response("https://e.test/f")).destinationURL, temporary);
}

}  // namespace

}  // namespace pneumatic
