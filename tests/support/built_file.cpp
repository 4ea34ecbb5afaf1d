#include "tests/support/built_file.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
      if (folder == folder.root_path()) break;
    }
  }
  std::fprintf(stderr, "builtFile: %s is in no build tree (no CMakeCache.txt above it)\n",
               program.c_str());
  std::abort();
}

}  // namespace

const char* builtFile(const char* relative) {
  // Never destroyed, so that a text handed out stays valid for code that
  // runs at exit; the set's nodes never move.
  static const auto* const tree = new std::filesystem::path(findBuildTree());
  static auto* const lock = new std::mutex;
  static auto* const paths = new std::set<std::string>;
  std::lock_guard<std::mutex> hold(*lock);
  return paths->insert((*tree / relative).string()).first->c_str();
}

}  // namespace pexamo::test
