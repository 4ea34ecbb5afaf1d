/*
 * Runs FileManager against real files and checks both what it reports and what is left on disk.
 * Each fixture test works below its own root, made in SetUp and removed in TearDown. The free
 * helpers write and read files without going through FileManager, so its results are checked
 * independently. makeTree and expectTreeCopied form a pair: the second expects exactly the
 * contents, modes and times that the first sets. Tests across file systems need /dev/shm to be on
 * another device than the temporary directory and skip themselves otherwise.
 */
#include "platform/foundation/file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace FileErrorCode = platform::FileErrorCode;
using platform::FileManager;

void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  // The temporary stream closes at the end of this statement, so the content is on file before
  // chmod. The separate chmod sets the mode exactly, where creation alone would be subject to the
  // umask.
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A missing file and an empty one both come out as an empty string, so a test that must tell
  // them apart has to use fileExists.
  s << in.rdbuf();
  return s.str();
}

// Uses lstat, so a link reports its own mode. The mask drops the file type and keeps the
// permission, set-ID and sticky bits. If lstat fails, the zeroed struct gives 0, which matches
// none of the modes expected here.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void setModificationTime(const fs::path& path, std::int64_t seconds, long nanos) {
  const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  // Sets the time of a link itself rather than its target. A failed ASSERT in a helper only leaves
  // the helper, and the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Each test works in a fresh private directory under the temporary directory.
class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fm.createTemporaryDirectory("fm-test");
    ASSERT_TRUE(dir.isSuccess()) << dir.failure()->description();
    root = *dir.success();
  }
  void TearDown() override {
    // With an error code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // A tree with a private file, a nested directory and a relative link.
  void makeTree(const fs::path& top) {
    // Creates top as well, as an intermediate directory, so callers pass a path that does not
    // exist yet.
    ASSERT_TRUE(fm.createDirectory(top / "nested", true, 0750).isSuccess());
    writeFile(top / "secret.txt", "s3cret", 0600);
    writeFile(top / "nested" / "big.bin", std::string(300000, 'x'), 0644);
    // The relative target is resolved from the directory that holds the link, so the link still
    // works after the tree has moved.
    ASSERT_EQ(::symlink("secret.txt", (top / "link").c_str()), 0);
    setModificationTime(top / "secret.txt", 1000000000, 123456789);
    // Comes after big.bin is written, because creating an entry in a directory updates that
    // directory's modification time.
    setModificationTime(top / "nested", 1100000000, 0);
  }

  // Its constants mirror those in makeTree, so the two must change together. It is also used on a
  // source tree, to show that copying left it alone.
  void expectTreeCopied(const fs::path& copy) {
    EXPECT_EQ(readFile(copy / "secret.txt"), "s3cret");
    EXPECT_EQ(modeOf(copy / "secret.txt"), 0600u);
    EXPECT_EQ(readFile(copy / "nested" / "big.bin"), std::string(300000, 'x'));
    EXPECT_EQ(modeOf(copy / "nested"), 0750u);
    // Compares the link's own text, so a link turned into a copy of its target or into an absolute
    // path would fail.
    EXPECT_EQ(fs::read_symlink(copy / "link"), "secret.txt");
    const auto attributes = fm.attributesOfItem(copy / "secret.txt");
    ASSERT_TRUE(attributes.isSuccess());
    // Checks the time to the nanosecond: a copy that kept only microseconds would give 123456000
    // instead of 123456789 and fail.
    EXPECT_EQ(attributes.success()->modificationDate.time_since_epoch(),
              std::chrono::seconds(1000000000) + std::chrono::nanoseconds(123456789));
    // Filling a directory changes its time, so a copy has to set the directory's date after its
    // children are in place.
    EXPECT_EQ(fm.attributesOfItem(copy / "nested").value().modificationDate.time_since_epoch(),
              std::chrono::seconds(1100000000));
  }

  FileManager& fm = FileManager::defaultManager();
  fs::path root;
};

TEST_F(FileManagerTest, MoveFailsWhenTheDestinationExistsAndKeepsBoth) {
  writeFile(root / "a", "source");
  writeFile(root / "b", "destination");
  const auto moved = fm.moveItem(root / "a", root / "b");
  ASSERT_TRUE(moved.isFailure());
  const platform::Error& error = *moved.failure();
  EXPECT_EQ(error.domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error.code(), FileErrorCode::writeFileExists);
  EXPECT_TRUE(platform::isFileExists(error));
  // The path reported is the destination, the item that stands in the way, not the source.
  EXPECT_EQ(error.userInfo().find("NSFilePath")->stringOr(""), (root / "b").string());
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->code(), EEXIST);
  EXPECT_NE(error.localizedDescription().find("already exists"), std::string::npos);
  EXPECT_EQ(readFile(root / "a"), "source");
  EXPECT_EQ(readFile(root / "b"), "destination");

  // A directory onto an existing (even empty) directory fails the same way.
  ASSERT_TRUE(fm.createDirectory(root / "d1", false).isSuccess());
  ASSERT_TRUE(fm.createDirectory(root / "d2", false).isSuccess());
  // POSIX rename() would replace an empty directory, so success of a bare rename cannot be the
  // rule here.
  EXPECT_EQ(fm.moveItem(root / "d1", root / "d2").failure()->code(),
            FileErrorCode::writeFileExists);
}

TEST_F(FileManagerTest, MoveWithinOneFileSystem) {
  makeTree(root / "tree");
  ASSERT_TRUE(fm.moveItem(root / "tree", root / "moved").isSuccess());
  EXPECT_FALSE(fm.fileExists(root / "tree"));
  expectTreeCopied(root / "moved");

  const auto missing = fm.moveItem(root / "nothing", root / "x");
  ASSERT_TRUE(missing.isFailure());
  // A missing source gives noSuchFile for a move, while copyItem reports readNoSuchFile for the
  // same situation.
  EXPECT_EQ(missing.failure()->code(), FileErrorCode::noSuchFile);
  EXPECT_TRUE(platform::isNoSuchFile(*missing.failure()));
}

TEST_F(FileManagerTest, MoveAcrossFileSystemsCopiesThenRemoves) {
  struct stat shm {
  }, tmp{};
  // Equal device numbers mean that a plain rename would do, and the copying path would not be
  // tested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    GTEST_SKIP() << "/dev/shm and the temporary directory are on the same file system";
  }
  // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the real name.
  char pattern[] = "/dev/shm/pexamo-fm-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path other(pattern);

  makeTree(other / "tree");
  // rename() cannot cross file systems, so this move has to copy the tree and then remove the
  // source.
  ASSERT_TRUE(fm.moveItem(other / "tree", root / "tree").isSuccess());
  EXPECT_FALSE(fm.fileExists(other / "tree"));
  expectTreeCopied(root / "tree");

  // A single file the other way, keeping its mode.
  writeFile(root / "script", "#!/bin/true\n", 0750);
  ASSERT_TRUE(fm.moveItem(root / "script", other / "script").isSuccess());
  EXPECT_FALSE(fm.fileExists(root / "script"));
  EXPECT_EQ(modeOf(other / "script"), 0750u);
  EXPECT_EQ(readFile(other / "script"), "#!/bin/true\n");

  // An existing destination on the other file system still fails, intact.
  writeFile(root / "again", "new");
  const auto clash = fm.moveItem(root / "again", other / "script");
  EXPECT_EQ(clash.failure()->code(), FileErrorCode::writeFileExists);
  EXPECT_EQ(readFile(other / "script"), "#!/bin/true\n");
  EXPECT_EQ(readFile(root / "again"), "new");

  std::error_code ec;
  // This directory lies outside root, so TearDown does not cover it.
  fs::remove_all(other, ec);
}

// A directory on another file system (tmpfs), or empty when the temporary
// directory is on that file system too.
fs::path otherFileSystemDirectory(const fs::path& root) {
  struct stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(root.c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev) {
    return {};
  }
  char pattern[] = "/dev/shm/pexamo-fm-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  // The caller owns the new directory and has to remove it, since it lies outside the fixture's
  // root.
  return fs::path(pattern);
}

// The names in a directory, to show that no staging copy was left behind.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // Directory iteration has no fixed order, so the names are sorted to allow comparison with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(FileManagerTest, ReplaceItemPutsTheNewItemOverTheOld) {
  // Over a file, over a directory tree, and onto a free name.
  writeFile(root / "new1", "first");
  writeFile(root / "dest", "old");
  ASSERT_TRUE(fm.replaceItem(root / "new1", root / "dest").isSuccess());
  EXPECT_EQ(readFile(root / "dest"), "first");
  EXPECT_FALSE(fm.fileExists(root / "new1"));

  makeTree(root / "tree");
  writeFile(root / "new2", "second");
  // rename() refuses to put a file over a directory, so the old tree has to be cleared out of the
  // way first.
  ASSERT_TRUE(fm.replaceItem(root / "new2", root / "tree").isSuccess());
  EXPECT_EQ(readFile(root / "tree"), "second");

  writeFile(root / "new3", "third");
  ASSERT_TRUE(fm.replaceItem(root / "new3", root / "fresh").isSuccess());
  EXPECT_EQ(readFile(root / "fresh"), "third");
  // The list is exact: it shows that the three sources are gone and that nothing extra stayed
  // behind.
  EXPECT_EQ(namesIn(root), (std::vector<std::string>{"dest", "fresh", "tree"}));

  // A failed replacement leaves the old item as it was.
  const auto missing = fm.replaceItem(root / "nothing", root / "dest");
  ASSERT_TRUE(missing.isFailure());
  EXPECT_TRUE(platform::isNoSuchFile(*missing.failure()));
  EXPECT_EQ(readFile(root / "dest"), "first");
}

TEST_F(FileManagerTest, MovesAcrossFileSystemsStageBesideTheDestination) {
  const fs::path other = otherFileSystemDirectory(root);
  if (other.empty()) GTEST_SKIP() << "no second file system for the temporary directory";

  // Replacing across file systems: the old file gives way, the source goes,
  // and no staging copy is left beside the destination.
  writeFile(other / "download", std::string(200000, 'n'), 0640);
  writeFile(root / "dest", "old");
  ASSERT_TRUE(fm.replaceItem(other / "download", root / "dest").isSuccess());
  EXPECT_EQ(readFile(root / "dest"), std::string(200000, 'n'));
  // The old file had mode 0644, so 0640 can only have come from the source.
  EXPECT_EQ(modeOf(root / "dest"), 0640u);
  EXPECT_FALSE(fm.fileExists(other / "download"));
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"dest"});

  // A copy that fails (a FIFO cannot be copied) keeps the old file and
  // leaves nothing behind, for a replacing and for a plain move.
  ASSERT_EQ(::mkfifo((other / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(fm.replaceItem(other / "fifo", root / "dest").isFailure());
  EXPECT_TRUE(fm.moveItem(other / "fifo", root / "elsewhere").isFailure());
  EXPECT_EQ(readFile(root / "dest"), std::string(200000, 'n'));
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"dest"});
  // The source survives both failures, so it must not be removed before its copy is complete.
  EXPECT_TRUE(fm.fileExists(other / "fifo"));

  // A plain move onto an existing file still refuses, with nothing staged.
  writeFile(other / "again", "again");
  EXPECT_EQ(fm.moveItem(other / "again", root / "dest").failure()->code(),
            FileErrorCode::writeFileExists);
  EXPECT_EQ(namesIn(root), std::vector<std::string>{"dest"});

  std::error_code ec;
  fs::remove_all(other, ec);
}

TEST_F(FileManagerTest, CopyKeepsTheTreeAndRefusesToOverwrite) {
  makeTree(root / "tree");
  ASSERT_TRUE(fm.copyItem(root / "tree", root / "copy").isSuccess());
  expectTreeCopied(root / "copy");
  // The source is checked after the copy, which shows that its contents, modes and times were not
  // disturbed.
  expectTreeCopied(root / "tree");

  EXPECT_EQ(fm.copyItem(root / "tree", root / "copy").failure()->code(),
            FileErrorCode::writeFileExists);
  EXPECT_EQ(fm.copyItem(root / "missing", root / "x").failure()->code(),
            FileErrorCode::readNoSuchFile);
  // A copy that fails for want of a source creates nothing at the destination.
  EXPECT_FALSE(fm.fileExists(root / "x"));
}

TEST_F(FileManagerTest, CreateDirectory) {
  // The umask belongs to the whole process, so the old one is kept and put back below.
  const mode_t oldMask = ::umask(022);
  // An explicit mode is applied exactly, to every directory made.
  ASSERT_TRUE(fm.createDirectory(root / "a" / "b" / "c", true, 0770).isSuccess());
  // mkdir alone under umask 022 would turn 0770 into 0750, so the exact mode shows that it is set
  // explicitly.
  EXPECT_EQ(modeOf(root / "a"), 0770u);
  EXPECT_EQ(modeOf(root / "a" / "b" / "c"), 0770u);
  // Without a mode the umask applies.
  ASSERT_TRUE(fm.createDirectory(root / "plain", false).isSuccess());
  // The usual 0777 with the bits of 022 taken away gives 0755.
  EXPECT_EQ(modeOf(root / "plain"), 0755u);
  ::umask(oldMask);

  // With the intermediate flag set, an existing directory counts as success; without it, the same
  // path is an error.
  EXPECT_TRUE(fm.createDirectory(root / "a" / "b", true).isSuccess());
  EXPECT_EQ(fm.createDirectory(root / "a" / "b", false).failure()->code(),
            FileErrorCode::writeFileExists);
  EXPECT_EQ(fm.createDirectory(root / "none" / "x", false).failure()->code(),
            FileErrorCode::noSuchFile);
  writeFile(root / "file", "");
  // A regular file in the middle of the path cannot be passed through, and asking for intermediate
  // directories does not change that.
  EXPECT_EQ(fm.createDirectory(root / "file" / "x", true).failure()->code(),
            FileErrorCode::writeFileExists);
  bool isDirectory = false;
  EXPECT_TRUE(fm.fileExists(root / "a" / "b", &isDirectory));
  EXPECT_TRUE(isDirectory);
  // isDirectory is still true from the call before, so the next check shows that it is written for
  // plain files too.
  EXPECT_TRUE(fm.fileExists(root / "file", &isDirectory));
  EXPECT_FALSE(isDirectory);
}

TEST_F(FileManagerTest, RemoveContentsAndAttributes) {
  makeTree(root / "tree");
  const auto contents = fm.contentsOfDirectory(root / "tree");
  ASSERT_TRUE(contents.isSuccess());
  // Gives full paths in sorted order and direct children only: nested/big.bin is not in the list.
  EXPECT_EQ(*contents.success(),
            (std::vector<fs::path>{root / "tree" / "link", root / "tree" / "nested",
                                   root / "tree" / "secret.txt"}));
  EXPECT_EQ(fm.contentsOfDirectory(root / "missing").failure()->code(),
            FileErrorCode::readNoSuchFile);

  const auto file = fm.attributesOfItem(root / "tree" / "secret.txt");
  ASSERT_TRUE(file.isSuccess());
  EXPECT_EQ(file.success()->type, platform::FileType::regular);
  // "s3cret" is six bytes long.
  EXPECT_EQ(file.success()->size, 6u);
  EXPECT_EQ(file.success()->permissions, 0600u);
  EXPECT_EQ(file.success()->ownerID, ::geteuid());
  // The attributes describe the link itself; following it would report a regular file.
  EXPECT_EQ(fm.attributesOfItem(root / "tree" / "link").value().type,
            platform::FileType::symbolicLink);
  EXPECT_EQ(fm.attributesOfItem(root / "tree" / "nested").value().type,
            platform::FileType::directory);
  EXPECT_TRUE(platform::isNoSuchFile(*fm.attributesOfItem(root / "missing").failure()));

  // Removing a link leaves its target.
  ASSERT_TRUE(fm.removeItem(root / "tree" / "link").isSuccess());
  EXPECT_TRUE(fm.fileExists(root / "tree" / "secret.txt"));
  ASSERT_TRUE(fm.removeItem(root / "tree").isSuccess());
  EXPECT_FALSE(fm.fileExists(root / "tree"));
  // Removing something that is already gone is an error, not a silent success.
  EXPECT_EQ(fm.removeItem(root / "tree").failure()->code(), FileErrorCode::noSuchFile);
}

TEST_F(FileManagerTest, TemporaryDirectoryIsPrivate) {
  const fs::path tmp = fm.temporaryDirectory();
  struct stat st {};
  // lstat rather than stat, so a symbolic link to a directory would fail the check below.
  ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Masks the group and other bits: 0700 leaves 0, while 0750 would leave 050 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(root.parent_path(), tmp);
  EXPECT_EQ(modeOf(root), 0700u);
}

}  // namespace
