// The MIME-type table: parsing text in the format of /etc/mime.types and the
// system's table behind multipart file parts.
#include "net/features/mime_types.h"

#include <gtest/gtest.h>

namespace pneumatic {
namespace {

TEST(MimeTypes, ParsesTypesExtensionsAndComments) {
  // One table mixes good and bad lines, so the lookups also show that a rejected line does not
  // stop the parsing of those after it.
  const auto table = MimeTypeTable::parse(
      "# comment line with text/fake fake\n"
      "application/json\t\t\t\tjson\n"
      "text/plain  txt text   # trailing comment names text/other other\n"
      "application/x-sh sh\n"
      "text/x-sh sh\n"
      "image/PNG PNG\r\n"
      "application/no-extensions\n"
      "not-a-type ext1\n"
      "bad\x01/type ext2\n"
      "text/evil ok bad\"quote also\n"
      "\n   \n");
  EXPECT_EQ(table.preferredType("json"), "application/json");
  EXPECT_EQ(table.preferredType("TXT"), "text/plain");
  EXPECT_EQ(table.preferredType("text"), "text/plain");
  EXPECT_EQ(table.preferredType("sh"), "application/x-sh");  // the first one listed
  // Lookup ignores the extension's case while the type keeps its spelling. The carriage return
  // before the newline does not become part of the extension.
  EXPECT_EQ(table.preferredType("png"), "image/PNG");
  // The extension with a quote is dropped alone; its neighbours on both sides still count.
  EXPECT_EQ(table.preferredType("ok"), "text/evil");
  EXPECT_EQ(table.preferredType("also"), "text/evil");
  // The first two stand in comments, the next two follow malformed types, and the last names a
  // type's second half, not an extension.
  for (const char* missing : {"fake", "other", "ext1", "ext2", "bad\"quote", "", "no-extensions"}) {
    EXPECT_EQ(table.preferredType(missing), std::nullopt) << missing;
  }
  EXPECT_EQ(MimeTypeTable::parse("").size(), 0u);
  // A type without extensions adds no entry.
  EXPECT_EQ(MimeTypeTable::parse("text/plain").size(), 0u);
}

TEST(MimeTypes, SystemTableAndFallback) {
  // This needs a machine whose system table is reasonably full.
  EXPECT_GT(systemMimeTypes().size(), 100u);
  EXPECT_EQ(mimeTypeForPathExtension("png"), "image/png");
  EXPECT_EQ(mimeTypeForPathExtension("JSON"), "application/json");
  EXPECT_EQ(mimeTypeForPathExtension("txt"), "text/plain");
  // Where the table's own lookup gives nullopt, this function falls back to the generic binary
  // type.
  EXPECT_EQ(mimeTypeForPathExtension("no-such-extension-here"), "application/octet-stream");
  EXPECT_EQ(mimeTypeForPathExtension(""), "application/octet-stream");
}

}  // namespace
}  // namespace pneumatic
