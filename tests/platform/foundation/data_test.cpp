/*
 * Tests Data against real files in a temporary directory that is made for each test and removed
 * afterwards. Writes are checked for permissions and for content read back, and failed reads for
 * the error they report.
 */
#include "platform/foundation/data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using platform::Data;

class DataFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pexamo-data-XXXXXX").string();
    // Replaces the X characters in place, so the string must be writable and root is taken from it
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  static unsigned modeOf(const fs::path& path) {
    // Looks at the entry itself without following a link. The 0 returned on failure matches none
    // of the expected modes.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  fs::path root;
};

// A written file gets 0666 less the host's umask, atomic or not, as the
// platform creates files: the host decides who else may read what it writes.
TEST_F(DataFileTest, NewFilesHonourTheUmask) {
  struct Case {
    mode_t umask;
    unsigned expected;
  };
  // Each expected mode is 0666 with the mask's bits cleared: 022 removes write for group and
  // others, giving 0644.
  const Case cases[] = {{077, 0600}, {022, 0644}, {002, 0664}};
  Data data(std::string("bytes"));
  for (const Case& c : cases) {
    for (const bool atomically : {false, true}) {
      // The mask appears in decimal, so 077 gives "63-plain" and "63-atomic". Three masks in two
      // variants make the six files counted at the end.
      const fs::path path = root / (std::to_string(c.umask) + (atomically ? "-atomic" : "-plain"));
      // The umask belongs to the whole process, so it is put back before any assertion can leave
      // the test.
      const mode_t oldMask = ::umask(c.umask);
      const bool written = data.writeToFile(path.string(), atomically);
      ::umask(oldMask);
      ASSERT_TRUE(written) << path;
      EXPECT_EQ(modeOf(path), c.expected) << path;
      const auto read = Data::dataWithContentsOfFile(path.string());
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->bytes(), data.bytes());
    }
  }
  // Nothing but the files themselves: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 6);
}

TEST_F(DataFileTest, ReadFailuresSayWhy) {
  struct Case {
    fs::path path;
    std::errc expected;
  };
  const Case cases[] = {{root / "missing", std::errc::no_such_file_or_directory},
                        {root, std::errc::is_a_directory}};
  for (const Case& c : cases) {
    std::error_code error;
    EXPECT_EQ(Data::dataWithContentsOfFile(c.path.string(), 0, &error), nullptr) << c.path;
    // Comparing with std::errc matches the portable condition, whatever category the error code
    // carries.
    EXPECT_EQ(error, c.expected) << c.path << ": " << error.message();
  }
}

}  // namespace
