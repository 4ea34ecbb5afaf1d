/*
 * Checks directories that only their user may enter: making them, refusing unsuitable ones, the
 * user's directory under the cache root and the process's own directory inside that.
 * XDG_CACHE_HOME points into a temporary directory, so the real cache stays untouched. The process
 * directory is tried out in forked children, which answer by exit code or through a file, since
 * what they change in memory does not reach the parent.
 */
#include "platform/system/private_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/system/host.h"
#include "test_helpers.h"
#include "tests/support/bounded_wait.h"

namespace platform::system {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::runInChild;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::writeFile;

TEST(EnsurePrivateDirectory, CreatesMissingLevelsWithMode0700) {
  TempDir dir;
  const mode_t oldMask = ::umask(0);  // the mode must not depend on the umask
  std::error_code error;
  const bool made = ensurePrivateDirectory(dir / "a" / "b" / "c", &error);
  ::umask(oldMask);
  // Asserted only after the old umask is back: a failed ASSERT leaves the test at once and would
  // keep mask 0 for the tests after it.
  ASSERT_TRUE(made) << error.message();
  EXPECT_FALSE(error);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(dir / "a" / "b" / "c"), 0700u);
  // An existing private directory is accepted again.
  EXPECT_TRUE(ensurePrivateDirectory(dir / "a" / "b" / "c"));
}

TEST(EnsurePrivateDirectory, RefusesWhatIsNotAPrivateDirectoryOfTheUser) {
  TempDir dir;
  const auto open = dir / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // The umask filters the mode given to mkdir but not that given to chmod, so the mode is exact
  // under any umask.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  const auto groupWritable = dir / "group";
  ASSERT_EQ(::mkdir(groupWritable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(groupWritable.c_str(), 0770), 0);
  const auto target = dir / "target";
  // The target would be accepted by itself, so a refusal of the link can only come from its being
  // a link.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const auto link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const auto file = dir / "file";
  writeFile(file, "x");

  struct Case {
    std::filesystem::path path;
    std::errc expected;
  };
  for (const auto& c :
       {Case{open, std::errc::permission_denied}, Case{groupWritable, std::errc::permission_denied},
        Case{link, std::errc::not_a_directory}, Case{file, std::errc::not_a_directory}}) {
    std::error_code error;
    EXPECT_FALSE(ensurePrivateDirectory(c.path, &error)) << c.path;
    EXPECT_EQ(error, std::make_error_code(c.expected)) << c.path;
  }
  // Refused, not repaired.
  EXPECT_EQ(modeOf(open), 0755u);
  EXPECT_EQ(modeOf(groupWritable), 0770u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(EnsurePrivateDirectory, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir dir;
  const auto foreign = dir / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // The mode stays 0700, so the owner alone must cause the refusal.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  std::error_code error;
  EXPECT_FALSE(ensurePrivateDirectory(foreign, &error));
  EXPECT_EQ(error, std::make_error_code(std::errc::permission_denied));
}

TEST(UserPrivateDirectory, IsAPrivateDirectoryUnderCaches) {
  TempDir dir;
  ScopedEnvironment env;
  env.set("XDG_CACHE_HOME", (dir / "cache").string());
  const auto path = userPrivateDirectory();
  EXPECT_EQ(path, dir / "cache" / "pexamo" / "tmp");
  EXPECT_EQ(modeOf(path), 0700u);

  // Opens up the directory just made, so that the second call meets an existing one that it has to
  // refuse.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  std::error_code error;
  EXPECT_TRUE(userPrivateDirectory(&error).empty());
  EXPECT_EQ(error, std::make_error_code(std::errc::permission_denied));
}

// The process directory is made once per process, so every case runs in a
// child process of its own (this test process never makes one).
class ProcessPrivateDirectory : public ::testing::Test {
 protected:
  // Set before the test body forks, so the children inherit it.
  void SetUp() override { env_.set("XDG_CACHE_HOME", (dir_ / "cache").string()); }
  std::filesystem::path userDir() const { return dir_ / "cache" / "pexamo" / "tmp"; }
  std::filesystem::path report() const { return dir_ / "report"; }

  // Neither exit nor _exit destroys the fixture in a child, so the directory is removed by the
  // parent alone and the report can still be read.
  TempDir dir_;
  ScopedEnvironment env_;
};

TEST_F(ProcessPrivateDirectory, IsMadeOnceAndRemovedAtExit) {
  const auto status = runInChild(
      [&] {
        const auto first = processPrivateDirectory();
        const auto second = processPrivateDirectory();
        if (first.empty() || first != second) return 1;
        if (modeOf(first) != 0700u || first.parent_path() != userDir()) return 2;
        // Makes the directory non-empty, so the removal at exit has to delete content too.
        writeFile(first / "partial", "data");
        // The report lies outside the process directory, as it must survive the child's exit.
        writeFile(report(), first.string());
        return 0;
      },
      /*runExitHandlers=*/true);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::filesystem::path made = readFile(report());
  EXPECT_TRUE(made.filename().string().starts_with(hostNameForFileName() + "-"));
  EXPECT_FALSE(std::filesystem::exists(made));
  // The user's directory stays, since other processes keep theirs in it.
  EXPECT_TRUE(std::filesystem::exists(userDir()));
}

TEST_F(ProcessPrivateDirectory, AForkedChildDoesNotRemoveItsParentsDirectory) {
  const auto status = runInChild(
      [&] {
        const auto path = processPrivateDirectory();
        if (path.empty()) return 1;
        // The inner child inherits the exit handling of its parent through fork and runs it. It
        // has to notice that it is not the process that made the directory; code 3 below means
        // that it did not.
        const auto child = runInChild([] { return 0; }, /*runExitHandlers=*/true);
        if (!WIFEXITED(child) || WEXITSTATUS(child) != 0) return 2;
        return std::filesystem::is_directory(path) ? 0 : 3;
      },
      /*runExitHandlers=*/true);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(ProcessPrivateDirectory, RemovesLeftoversOfEndedProcessesOfThisHost) {
  // A child that ends at once and is waited for supplies the id of a process that is gone, which
  // the leftover's name needs.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_TRUE(pexamo::test::waitForChild(ended).succeeded());

  const std::string host = hostNameForFileName();
  ASSERT_TRUE(ensurePrivateDirectory(userDir()));
  const auto stale = userDir() / (host + "-" + std::to_string(ended) + "-abcdef");
  // This id belongs to the test process itself, which is alive while the child cleans up.
  const auto running = userDir() / (host + "-" + std::to_string(::getpid()) + "-abcdef");
  // A process id says nothing about another host sharing the cache, so this one must stay although
  // its id has ended here.
  const auto otherHost = userDir() / ("other" + host + "-" + std::to_string(ended) + "-abcdef");
  const auto unrelated = userDir() / "download.partial";
  for (const auto& path : {stale, running, otherHost}) std::filesystem::create_directory(path);
  writeFile(stale / "left", "x");
  writeFile(unrelated, "x");

  // Runs without exit handlers, so whatever disappears was removed by the call itself.
  const auto status = runInChild([] { return processPrivateDirectory().empty() ? 1 : 0; });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(otherHost));
  EXPECT_TRUE(std::filesystem::exists(unrelated));
}

}  // namespace
}  // namespace platform::system
