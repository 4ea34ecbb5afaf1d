// File helpers of the crash recorder on a private temporary directory.
#include "telemetry/rurere_crash/recording/tools/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/telemetry/rurere_crash/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The stream is a temporary, destroyed at the end of the statement, so the content is flushed and
// closed before the function returns and the code under test can read it at once.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(FileUtilsTest, LastPathEntry) {
  EXPECT_STREQ(rurerecrashfu_lastPathEntry("/a/b/c.json"), "c.json");
  EXPECT_STREQ(rurerecrashfu_lastPathEntry("plain"), "plain");
  // Nothing follows a trailing slash, so the entry is empty rather than "b".
  EXPECT_STREQ(rurerecrashfu_lastPathEntry("/a/b/"), "");
}

TEST(FileUtilsTest, MakePathCreatesPrivateDirectoriesAndAcceptsExistingOnes) {
  TempDir dir;
  const std::string path = dir.path() + "/one/two/three";
  ASSERT_TRUE(rurerecrashfu_makePath(path.c_str()));
  EXPECT_TRUE(fs::is_directory(path));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Owner-only access, compared exactly: a group or other bit on the last directory fails the
  // test.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(rurerecrashfu_makePath(path.c_str()));
  writeFile(dir.path() + "/file", "x");
  // An existing path is accepted only when it is a directory; a regular file is refused, both as
  // the last component and as a parent.
  EXPECT_FALSE(rurerecrashfu_makePath((dir.path() + "/file").c_str()));
  EXPECT_FALSE(rurerecrashfu_makePath((dir.path() + "/file/below").c_str()));
}

TEST(FileUtilsTest, ReadEntireFileWholeOrItsTail) {
  TempDir dir;
  std::string content;
  // The letters repeat every 26 bytes, so the last ten, from index 90 ('A' + 12), are "MNOPQRSTUV"
  // and differ from the first ten.
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  const std::string path = dir.path() + "/hundred";
  writeFile(path, content);
  std::unique_ptr<char[]> data;
  int length = -1;
  ASSERT_TRUE(rurerecrashfu_readEntireFile(path.c_str(), &data, &length, 10));
  EXPECT_EQ(length, 10);
  // Comparing as a C string also checks that a NUL follows the bytes read, beyond the reported
  // length.
  EXPECT_STREQ(data.get(), content.substr(90).c_str());
  // A limit of 0 means no limit, and a limit above the file's size yields just the 100 bytes there
  // are.
  ASSERT_TRUE(rurerecrashfu_readEntireFile(path.c_str(), &data, &length, 0));
  EXPECT_EQ(std::string(data.get(), static_cast<std::size_t>(length)), content);
  ASSERT_TRUE(rurerecrashfu_readEntireFile(path.c_str(), &data, &length, 1000));
  EXPECT_EQ(length, 100);
  // A failed read resets both outputs: the buffer and length still held from the read before must
  // not survive it.
  EXPECT_FALSE(rurerecrashfu_readEntireFile((dir.path() + "/missing").c_str(), &data, &length, 0));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0);
}

TEST(FileUtilsTest, RemoveFileReportsMissingFilesOnlyWhenTheyMustExist) {
  TempDir dir;
  const std::string path = dir.path() + "/f";
  writeFile(path, "x");
  EXPECT_TRUE(rurerecrashfu_removeFile(path.c_str(), true));
  EXPECT_FALSE(fs::exists(path));
  // The file is already gone, which counts as success unless the second argument says it must
  // exist.
  EXPECT_TRUE(rurerecrashfu_removeFile(path.c_str(), false));
  EXPECT_FALSE(rurerecrashfu_removeFile(path.c_str(), true));
}

TEST(FileUtilsTest, DeleteContentsKeepsThePathAndNeverFollowsLinks) {
  TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(root + "/sub/deeper");
  fs::create_directories(outside);
  writeFile(root + "/a", "1");
  writeFile(root + "/sub/b", "2");
  writeFile(root + "/sub/deeper/c", "3");
  writeFile(outside + "/keep", "precious");
  // Both links lead out of the root. They must be removed as entries themselves; following either
  // one would delete the file in the outside directory.
  fs::create_directory_symlink(outside, root + "/link-to-dir");
  fs::create_symlink(outside + "/keep", root + "/link-to-file");

  ASSERT_TRUE(rurerecrashfu_deleteContentsOfPath(root.c_str()));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(readFile(outside + "/keep"), "precious");

  // A path ending in "." or ".." is refused, although both name existing directories here; the
  // second would be the parent that holds the outside directory too.
  EXPECT_FALSE(rurerecrashfu_deleteContentsOfPath((root + "/.").c_str()));
  EXPECT_FALSE(rurerecrashfu_deleteContentsOfPath((root + "/..").c_str()));
  EXPECT_FALSE(rurerecrashfu_deleteContentsOfPath((dir.path() + "/missing").c_str()));
}

TEST(FileUtilsTest, WriteAndReadWholeBuffersOnDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "hello, descriptor";
  // The 17 bytes fit in the pipe's own buffer, so this write does not block although nobody is
  // reading yet.
  ASSERT_TRUE(rurerecrashfu_writeBytesToFD(fds[1], text.data(), static_cast<int>(text.size())));
  ::close(fds[1]);
  std::string back(text.size(), '\0');
  ASSERT_TRUE(rurerecrashfu_readBytesFromFD(fds[0], back.data(), static_cast<int>(back.size())));
  EXPECT_EQ(back, text);
  char more;
  // With the write end closed, the empty pipe reports end of file instead of blocking, and a count
  // that cannot be met in full is a failure.
  EXPECT_FALSE(rurerecrashfu_readBytesFromFD(fds[0], &more, 1)) << "end of file before the byte";
  ::close(fds[0]);
  EXPECT_FALSE(rurerecrashfu_writeBytesToFD(-1, "x", 1));
}

TEST(FileUtilsTest, BufferedWriterCreatesNewFilesOnly) {
  TempDir dir;
  const std::string path = dir.path() + "/report.json";
  char buffer[8];
  RurereCrashBufferedWriter writer;
  ASSERT_TRUE(rurerecrashfu_openBufferedWriter(&writer, path.c_str(), buffer, sizeof buffer));
  // Small pieces collect in the buffer; one larger than the buffer goes
  // straight to the file after what was buffered.
  EXPECT_TRUE(rurerecrashfu_writeBufferedWriter(&writer, "abc", 3));
  // Three and five bytes fill the eight-byte buffer exactly, and a full buffer is still not
  // flushed. The next byte has no room, so it pushes the eight out and stays behind itself.
  EXPECT_TRUE(rurerecrashfu_writeBufferedWriter(&writer, "defgh", 5));
  EXPECT_EQ(readFile(path), "") << "nothing written before the buffer is full";
  EXPECT_TRUE(rurerecrashfu_writeBufferedWriter(&writer, "i", 1));
  EXPECT_EQ(readFile(path), "abcdefgh");
  EXPECT_TRUE(rurerecrashfu_writeBufferedWriter(&writer, "0123456789", 10));
  // This byte sits in the buffer until the close, which has to flush it for the final comparison
  // to hold.
  EXPECT_TRUE(rurerecrashfu_writeBufferedWriter(&writer, "z", 1));
  rurerecrashfu_closeBufferedWriter(&writer);
  EXPECT_EQ(writer.fd, -1);
  EXPECT_EQ(readFile(path), "abcdefghi0123456789z");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0044u & ~static_cast<unsigned>(::umask(::umask(0))));

  RurereCrashBufferedWriter again;
  EXPECT_FALSE(rurerecrashfu_openBufferedWriter(&again, path.c_str(), buffer, sizeof buffer))
      << "an existing report is never overwritten";
  EXPECT_EQ(readFile(path), "abcdefghi0123456789z");
}

TEST(FileUtilsTest, BufferedReaderReadsLinesThroughASmallBuffer) {
  TempDir dir;
  const std::string path = dir.path() + "/lines";
  writeFile(path, "a\nbc\n");
  // The file has five bytes: a four-byte buffer splits "bc\n" across two fills, while 64 bytes
  // take the whole file at once.
  for (const int bufferSize : {4, 64}) {
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    RurereCrashBufferedReader reader;
    ASSERT_TRUE(rurerecrashfu_openBufferedReader(&reader, path.c_str(), buffer.data(), bufferSize));
    char line[16];
    // The length goes in as the room in the line buffer and comes back as the bytes stored, so it
    // must be set again before each call.
    int length = sizeof line;
    EXPECT_TRUE(rurerecrashfu_readBufferedReaderUntilChar(&reader, '\n', line, &length));
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), "a\n") << bufferSize;
    length = sizeof line;
    EXPECT_TRUE(rurerecrashfu_readBufferedReaderUntilChar(&reader, '\n', line, &length));
    EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), "bc\n") << bufferSize;
    length = sizeof line;
    EXPECT_FALSE(rurerecrashfu_readBufferedReaderUntilChar(&reader, '\n', line, &length));
    EXPECT_EQ(length, 0);
    rurerecrashfu_closeBufferedReader(&reader);
    EXPECT_EQ(reader.fd, -1);
  }
}

TEST(FileUtilsTest, BufferedReaderStopsAtTheRequestedCount) {
  TempDir dir;
  const std::string path = dir.path() + "/long";
  writeFile(path, "abcdefghij\nrest");
  char buffer[5];
  RurereCrashBufferedReader reader;
  ASSERT_TRUE(rurerecrashfu_openBufferedReader(&reader, path.c_str(), buffer, sizeof buffer));
  char out[16];
  // Six is more than the five-byte buffer, so the read needs a refill, and less than the eleven
  // bytes up to and including the newline. The result is false because the character was not met,
  // yet the six bytes are delivered.
  int length = 6;
  EXPECT_FALSE(rurerecrashfu_readBufferedReaderUntilChar(&reader, '\n', out, &length));
  EXPECT_EQ(std::string(out, 6), "abcdef");
  // Reading goes on where the search stopped: 15 bytes less 6 leaves these 9, newline included,
  // and after them the count is 0.
  EXPECT_EQ(rurerecrashfu_readBufferedReader(&reader, out, 9), 9);
  EXPECT_EQ(std::string(out, 9), "ghij\nrest");
  EXPECT_EQ(rurerecrashfu_readBufferedReader(&reader, out, 9), 0);
  rurerecrashfu_closeBufferedReader(&reader);

  RurereCrashBufferedReader missing;
  EXPECT_FALSE(rurerecrashfu_openBufferedReader(&missing, (dir.path() + "/none").c_str(), buffer,
                                                sizeof buffer));
}

}  // namespace
