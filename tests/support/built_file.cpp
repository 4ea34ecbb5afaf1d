/*
 * Resolves paths at run time by climbing from the running executable to its build tree, then
 * reading that tree's cache file for the source folder. The tree and source folder are each looked
 * up once, on first use, in function-local statics. Both public functions depend on the tree, so
 * the environment fallback cannot help a program outside one.
 */
#include "tests/support/built_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace pexamo::test {
namespace {

std::filesystem::path findBuildTree() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    for (std::filesystem::path folder = program.parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      if (std::filesystem::exists(folder / "CMakeCache.txt", error)) return folder;
      // The root's parent is the root itself, so the loop would never end without this break.
      if (folder == folder.root_path()) break;
    }
  }
  std::fprintf(stderr, "builtFile: %s is in no build tree (no CMakeCache.txt above it)\n",
               program.c_str());
  std::abort();
}

const std::filesystem::path& buildTree() {
  // Never destroyed: texts handed out stay valid for code that runs at exit.
  static const auto* const tree = new std::filesystem::path(findBuildTree());
  return *tree;
}

std::string findSourceDir() {
  std::ifstream cache(buildTree() / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    // A match at position 0 means the line starts with the key; an empty value is skipped, leaving
    // the environment to decide.
    if (line.rfind(key, 0) == 0 && line.size() > key.size()) return line.substr(key.size());
  }
  if (const char* root = std::getenv("PEXAMO_SOURCE_DIR"); root != nullptr && root[0] == '/') {
    return root;
  }
  std::fprintf(stderr,
               "sourceDir: %s/CMakeCache.txt names no source folder, and "
               "PEXAMO_SOURCE_DIR is not set\n",
               buildTree().c_str());
  std::abort();
}

}  // namespace

const char* builtFile(const char* relative) {
  // Never destroyed, so that a text handed out stays valid for code that
  // runs at exit; the set's nodes never move.
  static auto* const lock = new std::mutex;
  static auto* const paths = new std::set<std::string>;
  std::lock_guard<std::mutex> hold(*lock);
  // A repeated path inserts nothing and yields the pointer handed out before.
  return paths->insert((buildTree() / relative).string()).first->c_str();
}

const char* sourceDir() {
  static const auto* const dir = new std::string(findSourceDir());
  return dir->c_str();
}

}  // namespace pexamo::test
