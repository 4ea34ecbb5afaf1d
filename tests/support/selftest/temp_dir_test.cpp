#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/fixtures.h"

namespace pexamo::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDirTest, IsPrivateAndRemovedWithEverythingInIt) {
  fs::path path;
  {
    const TempDir dir("pexamo-support-test");
    path = dir.path();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_EQ(path.filename().string().rfind("pexamo-support-test.", 0), 0U);

    dir.writeFile("a/b/c.txt", "text");
    EXPECT_EQ(readFile(dir / "a/b/c.txt"), "text");
    // A folder the test locked itself out of is removed too.
    fs::permissions(dir / "a/b", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(TempDirTest, TwoDirectoriesDifferAndMovingKeepsOne) {
  TempDir first;
  const TempDir second;
  EXPECT_NE(first.path(), second.path());
  const fs::path path = first.path();
  TempDir moved = std::move(first);
  EXPECT_EQ(moved.path(), path);
  EXPECT_TRUE(fs::is_directory(path));
  moved = TempDir();
  EXPECT_FALSE(fs::exists(path));
}

TEST(Files, WriteFileReplacesWholeAndReadFileReportsMissingFiles) {
  const TempDir dir;
  writeFile(dir / "f", std::string(100000, 'a'));
  writeFile(dir / "f", "short");
  EXPECT_EQ(readFile(dir / "f"), "short");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(readFile(dir / "missing"), std::system_error);
  EXPECT_THROW(writeFile(dir / "missing/f", "x"), std::system_error);
}

TEST(Files, DeterministicBytesDependOnlyOnSizeAndSeed) {
  EXPECT_EQ(deterministicBytes(1000, 3), deterministicBytes(1000, 3));
  EXPECT_NE(deterministicBytes(1000, 3), deterministicBytes(1000, 4));
  // A shorter run is a prefix of a longer one, so ranges can be checked.
  EXPECT_EQ(deterministicBytes(1001, 3).substr(0, 13), deterministicBytes(13, 3));
  EXPECT_EQ(deterministicBytes(0).size(), 0U);
  // Fixed bytes: the same on every machine and after any refactoring.
  EXPECT_EQ(deterministicBytes(4, 0), std::string("\xaf\xcd\x1d\x7b", 4)) << "changed generator";
}

}  // namespace
}  // namespace pexamo::test
