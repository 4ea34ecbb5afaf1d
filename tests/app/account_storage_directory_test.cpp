#include "app/account_storage_directory.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace pexamo {
namespace {

mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Each test runs in its own process (CTest runs the cases one by one), so
// pointing HOME and the XDG variables elsewhere touches nobody else.
class AccountStorageDirectory : public testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  }

  pexamo::test::TempDir dir_{"pexamo-auth-dir"};
  std::filesystem::path home_;
};

TEST_F(AccountStorageDirectory, AuthInTheDocumentsDirectoryMadeOnceAndPrivate) {
  const auto first = authStorageDirectory();
  EXPECT_EQ(first, home_ / "Documents" / "Auth");
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_EQ(permissions(first), 0700u);
  // A second call finds it and answers the same.
  EXPECT_EQ(authStorageDirectory(), first);
  EXPECT_EQ(accountStorageDirectory(), first);
}

TEST_F(AccountStorageDirectory, FollowsTheUsersDocumentsDirectory) {
  std::filesystem::create_directories(dir_ / "config");
  std::ofstream(dir_ / "config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
  EXPECT_EQ(authStorageDirectory(), home_ / "Papers" / "Auth");
}

TEST_F(AccountStorageDirectory, UnusableDocumentsFallBackToThePrivateDirectoryNeverTmp) {
  // "Auth" is taken by a file: the documents location cannot be used.
  std::filesystem::create_directories(home_ / "Documents");
  std::ofstream(home_ / "Documents" / "Auth") << "not a directory";
  EXPECT_THROW(authStorageDirectory(), std::filesystem::filesystem_error);

  const auto fallback = accountStorageDirectory();
  EXPECT_EQ(fallback, dir_ / "cache" / "pexamo" / "tmp" / "Auth");
  EXPECT_EQ(permissions(fallback), 0700u);
  EXPECT_EQ(permissions(fallback.parent_path()), 0700u);
  // The same directory for every process of the user.
  EXPECT_EQ(accountStorageDirectory(), fallback);
}

TEST_F(AccountStorageDirectory, MissingParentIsAThrownFileSystemError) {
  // Documents under a path whose parent is a file cannot be created.
  std::ofstream(dir_ / "file") << "x";
  ::setenv("HOME", (dir_ / "file").c_str(), 1);
  EXPECT_THROW(authStorageDirectory(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace pexamo
