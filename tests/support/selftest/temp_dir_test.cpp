/*
 * Checks that temporary folders are private, distinct and removed, and that the file helpers
 * replace files whole and produce repeatable bytes. The scope and move tests copy the path out of
 * the TempDir, because the object is gone or emptied when the path is checked. For ends without
 * destructors, a forked child sends its folder paths through a pipe and then dies, and the parent
 * polls until the folders vanish.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <string>

#include "tests/support/bounded_wait.h"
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
    // The mask drops the file type and keeps the permission and special bits: 040700 becomes 0700.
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
  // The assignment removes the folder moved held before it takes over the new one.
  moved = TempDir();
  EXPECT_FALSE(fs::exists(path));
}

// A process that ends without unwinding (a crash, _exit, ctest's kill at a
// timeout) still leaves nothing behind, test certificates included.
TEST(TempDirTest, GoesWhenItsProcessEndsWithoutUnwinding) {
  struct Case {
    const char* name;
    bool kill;
  };
  for (const Case& c : {Case{"killed", true}, Case{"_exit", false}}) {
    SCOPED_TRACE(c.name);
    std::array<int, 2> pipe{};
    ASSERT_EQ(::pipe(pipe.data()), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe[0]);
      // An exception must not leave this block, or the child would go on running the parent's
      // tests.
      try {
        const TempDir own("pexamo-support-test");
        own.writeFile("a/b.txt", "left behind?");
        const TestCertificates certificates;
        const std::string paths =
            own.path().string() + "\n" + certificates.caCertificate().parent_path().string() + "\n";
        // The paths are in the pipe before the child ends, and the parent can still read them
        // after its death.
        [[maybe_unused]] const auto written = ::write(pipe[1], paths.data(), paths.size());
        if (c.kill) ::raise(SIGKILL);
        ::_exit(0);
      } catch (...) {
      }
      ::_exit(1);
    }
    ::close(pipe[1]);
    std::string paths;
    char buffer[512];
    ssize_t n = 0;
    // The read returns 0 once no process holds the write end. That is why the parent closes its
    // own copy first, and why startRemover closes the descriptors from 4 up in the remover, which
    // outlives the child.
    while ((n = ::read(pipe[0], buffer, sizeof buffer)) > 0)
      paths.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    const auto end = waitForChild(child);
    ASSERT_FALSE(end.hung) << end.report;
    const auto cut = paths.find('\n');
    ASSERT_NE(cut, std::string::npos) << paths;
    const fs::path own = paths.substr(0, cut);
    // Skips the first newline and drops the last. For "/a\n/bc\n" the size is 7 and cut is 2, so 3
    // characters from index 3 give "/bc".
    const fs::path certificates = paths.substr(cut + 1, paths.size() - cut - 2);
    // The removers work in the background after the child's end, so the folders may still exist
    // for a while.
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(own) && !fs::exists(certificates); }))
        << own << " " << certificates;
  }
}

TEST(Files, WriteFileReplacesWholeAndReadFileReportsMissingFiles) {
  const TempDir dir;
  writeFile(dir / "f", std::string(100000, 'a'));
  writeFile(dir / "f", "short");
  EXPECT_EQ(readFile(dir / "f"), "short");
  // One entry means that the temporary file next to the target was renamed and not left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_THROW(readFile(dir / "missing"), std::system_error);
  // The free writeFile does not create parent folders, unlike TempDir::writeFile.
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
