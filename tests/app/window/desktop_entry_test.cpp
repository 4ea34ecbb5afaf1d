// The desktop entry that registers Pexamo's URL schemes, and the script that
// installs it for the user.
#include <fstream>
#include <sstream>

#include "tests/app/window/window_fixture.h"
#include "tests/support/built_file.h"
#include "tests/support/process.h"

namespace pexamo::window_test {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = pexamo::test::sourceDir();

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed text
// search in the caller.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A missing validator is recorded as a failure, but the function still goes on to run the bare
// program name. It cannot use ASSERT_TRUE, which needs a function returning void.
pexamo::test::CommandResult validate(const fs::path& entry) {
  const auto validator = pexamo::test::findProgram("desktop-file-validate");
  EXPECT_TRUE(validator.has_value()) << "desktop-file-validate is not installed";
  return pexamo::test::runCommand(
      {validator ? validator->string() : "desktop-file-validate", entry.string()});
}

TEST(DesktopEntry, DeclaresTheSchemesAndValidates) {
  const fs::path entry = kSourceDir / "app/desktop/pexamo.desktop";
  const auto result = validate(entry);
  EXPECT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;
  // The validator can print remarks and still exit with 0, so the shipped entry must also produce
  // no output.
  EXPECT_EQ(result.stdoutText + result.stderrText, "");
  const std::string text = readFile(entry);
  // The surrounding newlines pin the whole line, so an added, missing or reordered scheme fails.
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/varnel;x-scheme-handler/"
                      "com.brumor.marketplace.ios.eu;\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nExec=pexamo %u\n"), std::string::npos);
  EXPECT_NE(text.find("\nIcon=pexamo\n"), std::string::npos);
}

TEST(DesktopEntry, InstallsForTheUserAndUninstalls) {
  const pexamo::test::TempDir dir("pexamo-desktop");
  // An executable in a path that needs quoting in Exec.
  const fs::path binary = dir / "my builds" / "pexamo";
  fs::create_directories(binary.parent_path());
  dir.writeFile("my builds/pexamo", "#!/bin/sh\nexit 0\n");
  // Adds the execute permission for the owner, which a freshly written file normally lacks.
  fs::permissions(binary, fs::perms::owner_all);

  pexamo::test::CommandOptions options;
  // Pointing the data, config and home directories into the temporary directory keeps the script
  // away from the real user's desktop settings.
  options.environment["XDG_DATA_HOME"] = (dir / "data").string();
  options.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
  options.environment["HOME"] = (dir / "home").string();
  const std::string script = (kSourceDir / "scripts/install-desktop").string();
  auto result = pexamo::test::runCommand({script, binary.string()}, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stdoutText << result.stderrText;

  const fs::path installed = dir / "data/applications/pexamo.desktop";
  ASSERT_TRUE(fs::exists(installed));
  EXPECT_EQ(validate(installed).exitCode, 0);
  const std::string text = readFile(installed);
  // The space in "my builds" forces quotes around the path, while %u stays outside them so that
  // the desktop still replaces it with the URL.
  EXPECT_NE(text.find("\nExec=\"" + binary.string() + "\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MimeType=x-scheme-handler/varnel;"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "data/icons/hicolor/256x256/apps/pexamo.png"));
  // Desktops find the scheme handlers through the cache beside the entry.
  const std::string cache = readFile(dir / "data/applications/mimeinfo.cache");
  EXPECT_NE(cache.find("x-scheme-handler/varnel=pexamo.desktop;"), std::string::npos) << cache;

  // A path with no executable behind it must be refused, not registered as a handler.
  result = pexamo::test::runCommand({script, (dir / "missing").string()}, {}, options);
  EXPECT_NE(result.exitCode, 0);

  // Uninstalling takes no binary path. It needs the same options as the install, since the
  // environment decides which data directory is cleaned.
  result = pexamo::test::runCommand({script, "--uninstall"}, {}, options);
  ASSERT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_FALSE(fs::exists(dir / "data/icons/hicolor/256x256/apps/pexamo.png"));
}

}  // namespace
}  // namespace pexamo::window_test
