/*
 * Checks how user and XDG directories are resolved, in three stages: the user-dirs parser on plain
 * text, the documents directory with a real file located through the process environment, and the
 * base and runtime directories with a made-up environment passed as an argument. Only the
 * fixture's tests change process variables, since the calls without arguments read those. One rule
 * runs through the cases: a relative or empty value counts as not set, and the next default
 * applies.
 */
#include "platform/system/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/host.h"
#include "test_helpers.h"

namespace platform::system {
namespace {

using testing::environmentFrom;
using testing::modeOf;
using testing::ScopedEnvironment;
using testing::TempDir;
using testing::writeFile;

// documents has three meanings: nullopt when the parser must find nothing, an empty string for the
// home directory itself, and otherwise the expected path.
struct UserDirsCase {
  const char* title;
  std::string text;
  std::optional<std::string> documents;  // relative to the home directory when not absolute
};

TEST(UserDirectories, ParsesUserDirsFiles) {
  const std::filesystem::path home = "/home/anna";
  const std::vector<UserDirsCase> cases = {
      {"quoted $HOME path", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente"},
      {"among comments and other entries",
       "# This file is written by xdg-user-dirs-update\n"
       "# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
       "\n"
       "  XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"  # trailing comment\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
       "Dokumente"},
      {"only commented out", "# XDG_DOCUMENTS_DIR=\"$HOME/commented\"\n", std::nullopt},
      {"absolute path", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
      {"relative path ignored", "XDG_DOCUMENTS_DIR=\"Dokumente\"\n", std::nullopt},
      {"command substitution is a relative path, never run",
       "XDG_DOCUMENTS_DIR=\"$(touch /tmp/x)\"\n", std::nullopt},
      {"$HOME alone is the home directory", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", ""},
      {"$HOME/ is the home directory", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n", ""},
      {"another variable is not $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
      {"braced ${HOME}", "XDG_DOCUMENTS_DIR=\"${HOME}/Braced\"\n", "Braced"},
      {"unquoted value", "XDG_DOCUMENTS_DIR=$HOME/Bare\n", "Bare"},
      {"escaped quotes and spaces", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\" here\"\n",
       "My \"Docs\" here"},
      {"unterminated quote ignored", "XDG_DOCUMENTS_DIR=\"$HOME/open\n", std::nullopt},
      {"last assignment wins",
       "XDG_DOCUMENTS_DIR=\"$HOME/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"\n", "second"},
      {"CRLF line ends", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\r\n", "Docs"},
      {"empty value ignored", "XDG_DOCUMENTS_DIR=\"\"\n", std::nullopt},
      {"other name only", "XDG_DOCUMENTS_DIRX=\"$HOME/x\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parseUserDirectory(c.text, "DOCUMENTS", home);
    if (!c.documents) {
      EXPECT_FALSE(parsed) << c.title << ": " << parsed.value_or("");
      continue;
    }
    // An absolute value such as /srv/docs is taken as it is, and "Dokumente" becomes
    // /home/anna/Dokumente. The empty case needs its own branch: home / "" would be "/home/anna/",
    // which does not compare equal to "/home/anna".
    const std::filesystem::path expected = c.documents->starts_with("/")
                                               ? std::filesystem::path(*c.documents)
                                           : c.documents->empty() ? home
                                                                  : home / *c.documents;
    EXPECT_EQ(parsed, std::optional(expected)) << c.title;
  }
}

// HOME and XDG_CONFIG_HOME point into a temporary directory for each case and
// are restored afterwards.
class DocumentsDirectory : public ::testing::Test {
 protected:
  // Both directories exist but hold no user-dirs.dirs, so each test starts from the missing-file
  // state and writes the file it needs.
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(config());
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", config().string());
  }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path config() const { return dir_ / "config"; }

  // Members are destroyed in reverse order, so the environment is restored while the directory it
  // points into is still there.
  TempDir dir_;
  ScopedEnvironment env_;
};

TEST_F(DocumentsDirectory, ComesFromUserDirsFile) {
  writeFile(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(documentsDirectory(), home() / "Dokumente");
  EXPECT_EQ(userDirectory("DOCUMENTS"), std::optional(home() / "Dokumente"));
}

TEST_F(DocumentsDirectory, MissingFileGivesDocumentsInHome) {
  EXPECT_EQ(documentsDirectory(), home() / "Documents");
  // userDirectory reports the missing entry, and only documentsDirectory puts "Documents" in its
  // place. Callers can therefore tell a configured directory from the default.
  EXPECT_EQ(userDirectory("DOCUMENTS"), std::nullopt);
}

TEST_F(DocumentsDirectory, RelativeValueGivesDocumentsInHome) {
  writeFile(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"Dokumente\"\n");
  EXPECT_EQ(documentsDirectory(), home() / "Documents");
}

TEST_F(DocumentsDirectory, RelativeConfigHomeFallsBackToDotConfig) {
  std::filesystem::create_directories(home() / ".config");
  writeFile(home() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n");
  // Both candidate files exist with different values, so the result shows which one was read. A
  // relative XDG_CONFIG_HOME must lead to $HOME/.config.
  writeFile(config() / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromXdg\"\n");
  env_.set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(documentsDirectory(), home() / "FromDotConfig");
}

// Needs xdg-user-dir on the machine: the test fails, rather than being skipped, when the program
// cannot be run.
TEST_F(DocumentsDirectory, AgreesWithTheSystemsXdgUserDirProgram) {
  // xdg-user-dir reads the file with the shell; for well-formed files the two
  // must agree.
  const std::vector<std::string> files = {
      "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
      "# written by hand\n  XDG_DOCUMENTS_DIR=\"/srv/shared docs\"  # absolute\n",
      "XDG_DOCUMENTS_DIR=\"${HOME}/Braced\"\nXDG_DOCUMENTS_DIR=\"$HOME/Last\"\n",
      "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=$HOME/Bare\n",
  };
  for (const auto& text : files) {
    writeFile(config() / "user-dirs.dirs", text);
    // The program gets the same HOME and XDG_CONFIG_HOME as the fixture set for this process, so
    // both sides read one file and expand $HOME alike.
    const auto output =
        testing::runProgram({"xdg-user-dir", "DOCUMENTS"},
                            {{"HOME", home().string()}, {"XDG_CONFIG_HOME", config().string()}});
    ASSERT_TRUE(output) << "xdg-user-dir failed";
    // The program ends its output with a newline, which is added here to the path before
    // comparing.
    EXPECT_EQ(documentsDirectory().string() + "\n", *output) << text;
  }
}

TEST(BaseDirectories, UseAbsoluteVariablesAndIgnoreOthers) {
  // One variable of each kind: absolute (used), relative and empty (both replaced by the default
  // under HOME).
  const auto env = environmentFrom({{"HOME", "/home/anna"},
                                    {"XDG_CONFIG_HOME", "/cfg"},
                                    {"XDG_CACHE_HOME", "relative/cache"},
                                    {"XDG_DATA_HOME", ""}});
  EXPECT_EQ(homeDirectory(env), "/home/anna");
  EXPECT_EQ(configDirectory(env), "/cfg");
  EXPECT_EQ(cachesDirectory(env), "/home/anna/.cache");
  EXPECT_EQ(dataDirectory(env), "/home/anna/.local/share");

  const auto defaults = environmentFrom({{"HOME", "/home/bob"}});
  EXPECT_EQ(configDirectory(defaults), "/home/bob/.config");
  EXPECT_EQ(cachesDirectory(defaults), "/home/bob/.cache");
  EXPECT_EQ(dataDirectory(defaults), "/home/bob/.local/share");
  // Without an entry in a user-dirs.dirs under /home/bob/.config, the result is Documents in the
  // home directory.
  EXPECT_EQ(documentsDirectory(defaults), "/home/bob/Documents");
}

TEST(BaseDirectories, RelativeOrMissingHomeUsesTheUserDatabase) {
  // The expected value is read from the running account's database entry, so the test is not tied
  // to one user. The assertion below keeps it from passing by comparing two empty paths.
  const auto fromDatabase = std::filesystem::path(userHomeFromDatabase());
  ASSERT_FALSE(fromDatabase.empty());
  EXPECT_EQ(homeDirectory(environmentFrom({{"HOME", "relative/home"}})), fromDatabase);
  EXPECT_EQ(homeDirectory(environmentFrom({})), fromDatabase);
}

TEST(RuntimeDirectory, UsesAPrivateXdgRuntimeDir) {
  TempDir dir;
  const auto runtime = dir / "runtime";
  // Mode 0700 gives group and others no access, which the directory needs to be accepted.
  // XDG_CACHE_HOME is set as well so that an unexpected fallback would show up as a path inside
  // the temporary directory.
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  EXPECT_EQ(runtimeDirectory(environmentFrom({{"XDG_RUNTIME_DIR", runtime.string()},
                                              {"XDG_CACHE_HOME", (dir / "cache").string()}})),
            runtime);
}

TEST(RuntimeDirectory, FallsBackToAPrivateDirectoryUnderCaches) {
  TempDir dir;
  const auto shared = dir / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask: asking it for 0755 under umask 077 would yield 0700, a
  // private directory, and the case would test nothing. chmod ignores the umask.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  // The host name is part of the directory name, so the expected path differs from machine to
  // machine.
  const auto expected = dir / "cache" / "pexamo" / ("runtime-" + hostNameForFileName());

  // Four reasons to fall back: the variable is not set, is relative, names a directory open to
  // others, or names one that does not exist.
  const std::vector<std::map<std::string, std::string>> environments = {
      {{"XDG_CACHE_HOME", (dir / "cache").string()}},
      {{"XDG_CACHE_HOME", (dir / "cache").string()}, {"XDG_RUNTIME_DIR", "relative/run"}},
      {{"XDG_CACHE_HOME", (dir / "cache").string()}, {"XDG_RUNTIME_DIR", shared.string()}},
      {{"XDG_CACHE_HOME", (dir / "cache").string()},
       {"XDG_RUNTIME_DIR", (dir / "missing").string()}},
  };
  for (const auto& values : environments) {
    // The first round starts without the directory and the later ones find it already made; each
    // must return the same path, with mode 0700.
    EXPECT_EQ(runtimeDirectory(environmentFrom(values)), expected);
    EXPECT_EQ(modeOf(expected), 0700u);
  }
}

}  // namespace
}  // namespace platform::system
