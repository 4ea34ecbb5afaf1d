// Inter-process file locks: the lock object, and the read and removal that
// hold a file's own lock. Other processes are flock(1) holding a lock while a
// small program runs (no shell).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "auth/distributed_lock.h"
#include "platform/foundation/file_manager.h"
#include "tests/auth/auth_test_support.h"
#include "tests/support/fixtures.h"

namespace varnel::auth {
namespace {

namespace fs = std::filesystem;
using pexamo::test::Process;
using pexamo::test::TempDir;
using test::isLockedElsewhere;
using test::permissions;

// `flock <file> python3 -c ...`: holds the file's lock for a moment, then
// writes `marker` (still under the lock) and ends. Returns once it holds it.
Process holdLock(const fs::path& file, const fs::path& marker) {
  Process holder =
      Process::spawn({.argv = {"flock", file.string(), "/usr/bin/python3", "-c",
                               "import sys, time; time.sleep(1); open(sys.argv[1], 'w').close()",
                               marker.string()}});
  EXPECT_TRUE(pexamo::test::waitUntil([&] { return isLockedElsewhere(file); }));
  return holder;
}

class LockTest : public ::testing::Test {
 protected:
  TempDir dir_{"pexamo-auth-lock"};
};

TEST_F(LockTest, IsCreated0600OnFirstAcquireAndNeverChanged) {
  const fs::path file = dir_ / "varnel-session-refresh.lock";
  DistributedLock lock(file);
  EXPECT_EQ(lock.fileDescriptor(), -1);
  EXPECT_FALSE(fs::exists(file));  // nothing is touched before the lock is taken
  lock.acquire();
  EXPECT_NE(lock.fileDescriptor(), -1);
  EXPECT_TRUE(isLockedElsewhere(file));
  EXPECT_EQ(permissions(file), 0600u);
  lock.unlock();
  EXPECT_EQ(lock.fileDescriptor(), -1);
  EXPECT_FALSE(isLockedElsewhere(file));
  lock.unlock();  // not held: nothing happens

  // An existing file keeps its content.
  const fs::path existing = dir_.writeFile("existing.lock", "keep me");
  DistributedLock second(existing);
  second.acquire();
  second.unlock();
  EXPECT_EQ(pexamo::test::readFile(existing), "keep me");
  EXPECT_EQ(DistributedLock("/tmp/a.lock").debugDescription(), "DistributedLock(/tmp/a.lock)");
}

TEST_F(LockTest, AMissingDirectoryGivesTheErrorWithThePath) {
  const fs::path file = dir_ / "missing" / "varnel-session-refresh.lock";
  DistributedLock lock(file);
  try {
    lock.acquire();
    FAIL() << "acquired a lock in a missing directory";
  } catch (const DistributedLock::Error& error) {
    EXPECT_EQ(error.kind(), DistributedLock::Error::Kind::failToCreateFileDescriptor);
    EXPECT_EQ(error.path(), file.string());
    EXPECT_EQ(error.message(), std::generic_category().message(ENOENT));
  }
  EXPECT_EQ(lock.fileDescriptor(), -1);
  lock.lock();  // the silent form
  EXPECT_EQ(lock.fileDescriptor(), -1);
}

TEST_F(LockTest, WaitsWhileAnotherProcessHoldsTheLock) {
  const fs::path file = dir_ / "varnel-session-refresh.lock";
  const fs::path marker = dir_ / "released";
  Process holder = holdLock(file, marker);
  DistributedLock lock(file);
  lock.acquire();  // returns only once the holder has let go
  EXPECT_TRUE(fs::exists(marker));
  lock.unlock();
  EXPECT_TRUE(holder.waitFor(std::chrono::seconds(30)));
}

TEST_F(LockTest, FilesAreOpenedOnlyInAPrivateDirectoryAndNeverThroughALink) {
  // A link in the lock file's place is not followed.
  const fs::path target = dir_.writeFile("target", "untouched");
  fs::create_symlink(target, dir_ / "link.lock");
  DistributedLock linked(dir_ / "link.lock");
  EXPECT_THROW(linked.acquire(), DistributedLock::Error);
  EXPECT_EQ(pexamo::test::readFile(target), "untouched");

  // Nor is a linked directory.
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  DistributedLock throughLink(dir_ / "alias" / "a.lock");
  EXPECT_THROW(throughLink.acquire(), DistributedLock::Error);
  EXPECT_FALSE(fs::exists(dir_ / "real" / "a.lock"));

  // A directory open to others is made private before anything is created
  // in it; a file open to others is too.
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms(0755));
  const fs::path loose = dir_.writeFile("open/loose.lock", "");
  fs::permissions(loose, fs::perms(0644));
  DistributedLock lock(loose);
  lock.acquire();
  lock.unlock();
  EXPECT_EQ(permissions(dir_ / "open"), 0700u);
  EXPECT_EQ(permissions(loose), 0600u);
}

TEST_F(LockTest, LockedReadAndRemovalOfMissingFiles) {
  try {
    readLockedContents(dir_ / "absent");
    FAIL();
  } catch (const DataError&) {
    FAIL() << "a missing file is the platform's error, not a lock error";
  } catch (const platform::ErrorBase& error) {
    EXPECT_TRUE(platform::isNoSuchFile(platform::Error(error)));
  }
  EXPECT_NO_THROW(removeLockedItem(dir_ / "absent"));
}

TEST_F(LockTest, LockedReadAndRemovalWaitForTheFilesLock) {
  const fs::path file = dir_.writeFile("se.key", "content");
  fs::permissions(file, fs::perms(0600));
  const fs::path marker = dir_ / "released";
  {
    Process holder = holdLock(file, marker);
    const auto bytes = readLockedContents(file);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
    EXPECT_TRUE(fs::exists(marker));
    holder.waitFor(std::chrono::seconds(30));
  }
  fs::remove(marker);
  {
    Process holder = holdLock(file, marker);
    removeLockedItem(file);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(file));
    holder.waitFor(std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace varnel::auth
