/*
 * Checks replacing a file through a temporary file and a rename, and reading a whole file under a
 * size limit. Many of the write tests finish by listing the directory with entriesOf, because a
 * leftover temporary file would be visible there after success as well as after failure. Failed
 * writes must also leave the old content in place. Errors are compared with portable std::errc
 * values, and the read tests cover ordinary files, /proc files and paths that are not regular
 * files.
 */
#include "platform/system/file_io.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::runInChild;
using testing::TempDir;
using testing::writeFile;

// Sorted because directory_iterator gives no fixed order. Names beginning with a dot are listed
// too, so a hidden temporary file would not go unnoticed.
std::vector<std::string> entriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A new file gets the requested mode less the umask, as open(2) gives it:
// the host decides what others may read, and a private file stays private.
TEST(WriteFileAtomically, NewFilesGetTheRequestedModeLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t requested;
    mode_t expected;
  };
  // Each expected mode is the requested one with the umask's bits cleared: 0666 under umask 027
  // gives 0640.
  const Case cases[] = {
      {077, 0600, 0600}, {077, 0644, 0600}, {077, 0666, 0600}, {022, 0600, 0600},
      {022, 0644, 0644}, {022, 0666, 0644}, {002, 0666, 0664}, {027, 0666, 0640},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // The numbers come out in decimal, so umask 077 with mode 0600 is named "63-384". The pairs
    // are distinct, which gives every row a new file and lets the count at the end match the
    // number of cases.
    const std::string name = std::to_string(c.umask) + "-" + std::to_string(c.requested);
    // The umask belongs to the whole process, so it is put back right after the call, before the
    // assertion can leave the test.
    const mode_t oldMask = ::umask(c.umask);
    const bool ok = writeFileAtomically(dir / name, "content", c.requested);
    ::umask(oldMask);
    ASSERT_TRUE(ok) << name;
    EXPECT_EQ(readFile(dir / name), "content");
    EXPECT_EQ(modeOf(dir / name), c.expected)
        << "umask " << std::oct << c.umask << ", mode " << c.requested;
  }
  EXPECT_EQ(entriesOf(dir.path()).size(), std::size(cases));  // no temporary file left
}

TEST(WriteFileAtomically, ReplacesContentAndMode) {
  TempDir dir;
  // The old content is far longer than the new, so any of it left behind would show when the file
  // is read back.
  writeFile(dir / "file", std::string(10000, 'o'));
  ASSERT_EQ(::chmod((dir / "file").c_str(), 0644), 0);
  std::error_code error;
  ASSERT_TRUE(writeFileAtomically(dir / "file", "new", 0600, &error)) << error.message();
  EXPECT_FALSE(error);
  EXPECT_EQ(readFile(dir / "file"), "new");
  EXPECT_EQ(modeOf(dir / "file"), 0600u);
  ASSERT_TRUE(writeFileAtomically(dir / "file", ""));
  EXPECT_EQ(readFile(dir / "file"), "");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"file"});
}

TEST(WriteFileAtomically, ReplacesASymlinkInsteadOfWritingThroughIt) {
  TempDir dir;
  writeFile(dir / "elsewhere", "keep");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  // A rename replaces the directory entry, here the link itself, and never touches the file the
  // link points to.
  ASSERT_TRUE(writeFileAtomically(dir / "link", "mine"));
  EXPECT_EQ(readFile(dir / "elsewhere"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(dir / "link"), "mine");
}

TEST(WriteFileAtomically, MissingDirectoryFailsWithoutCreatingAnything) {
  TempDir dir;
  std::error_code error;
  EXPECT_FALSE(writeFileAtomically(dir / "missing" / "file", "x", 0600, &error));
  EXPECT_EQ(error, std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST(WriteFileAtomically, FailedRenameKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A non-empty directory in the target's place: the rename is refused.
  std::filesystem::create_directory(dir / "target");
  writeFile(dir / "target" / "inside", "old");
  std::error_code error;
  // The failure comes only at the rename, when the temporary file already exists, so the listing
  // below also checks that it is cleaned up.
  EXPECT_FALSE(writeFileAtomically(dir / "target", "new", 0600, &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(readFile(dir / "target" / "inside"), "old");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomically, FailedWriteKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "file";
  writeFile(target, "old content");
  // A file-size limit makes the write itself fail (EFBIG) half way through.
  // It is set in a child process so that the test runner keeps its limits.
  const auto status = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Far below the 100000 bytes to be written. With SIGXFSZ ignored, the write reports EFBIG; by
    // default the signal would end the child before it could return a result.
    const rlimit limit{4096, 4096};
    // The child's exit code tells what went wrong: 10 for the setup, 1 for a write that succeeded,
    // 2 for a different error.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    std::error_code error;
    if (writeFileAtomically(target, std::string(100000, 'n'), 0600, &error)) return 1;
    return error == std::make_error_code(std::errc::file_too_large) ? 0 : 2;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(readFile(target), "old content");
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"file"});
}

TEST(WriteFileAtomically, RefusesPathsWithoutAFileName) {
  TempDir dir;
  std::error_code error;
  // Appending an empty path leaves a trailing slash, so the file name is empty. The ".." below
  // does count as a file name in std::filesystem, so a test for emptiness alone would let it
  // through.
  EXPECT_FALSE(writeFileAtomically(dir.path() / "", "x", 0600, &error));
  EXPECT_EQ(error, std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(writeFileAtomically(dir / "..", "x", 0600, &error));
  EXPECT_TRUE(entriesOf(dir.path()).empty());
}

TEST(ReadWholeFile, ReadsUpToTheLimit) {
  TempDir dir;
  // The explicit length keeps the zero byte, which would otherwise end the literal at once. The
  // content is 40002 bytes, and the limit is inclusive: 40002 succeeds and 40001 fails.
  const std::string content = std::string(40000, 'a') + std::string("\0b", 2);
  writeFile(dir / "file", content);
  EXPECT_EQ(readWholeFile(dir / "file"), content);
  EXPECT_EQ(readWholeFile(dir / "file", content.size()), content);

  std::error_code error;
  // Content over the limit gives no result at all, not a shortened one.
  EXPECT_EQ(readWholeFile(dir / "file", content.size() - 1, &error), std::nullopt);
  EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large));

  writeFile(dir / "empty", "");
  // An empty file is a successful read: the optional holds an empty string, unlike the nullopt of
  // a failure.
  EXPECT_EQ(readWholeFile(dir / "empty"), "");
}

TEST(ReadWholeFile, ReadsFilesOfUnknownSizeWithTheLimit) {
  // /proc files report size 0; the limit still applies to what is read.
  const auto status = readWholeFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("TracerPid:"), std::string::npos);
  std::error_code error;
  EXPECT_EQ(readWholeFile("/proc/self/status", 10, &error), std::nullopt);
  EXPECT_EQ(error, std::make_error_code(std::errc::file_too_large));
}

TEST(ReadWholeFile, ReportsErrors) {
  TempDir dir;
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would hang here
  // instead of reporting an error.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::errc expected;
  };
  for (const auto& c : {Case{dir / "missing", std::errc::no_such_file_or_directory},
                        Case{dir.path(), std::errc::is_a_directory},
                        Case{dir / "fifo", std::errc::invalid_argument}}) {
    std::error_code error;
    EXPECT_EQ(readWholeFile(c.path, kDefaultReadLimit, &error), std::nullopt) << c.path;
    EXPECT_EQ(error, std::make_error_code(c.expected)) << c.path;
  }
}

}  // namespace
}  // namespace platform::system
