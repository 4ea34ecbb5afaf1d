// Files the build makes for the tests (helper programs, plugins, objects),
// named by their place in the build tree.
#pragma once

namespace pexamo::test {

// The absolute path of `relative`, a path inside the build tree the running
// test program belongs to. The tree is found from the program's own place in
// it (the nearest folder above it that holds CMakeCache.txt), so that the
// test code names no build tree when it is compiled: trees of one checkout
// built with the same flags compile it to the same objects, and share them
// through the compiler cache. The text stays valid until the process ends.
// Aborts when the program is not inside a build tree.
const char* builtFile(const char* relative);

// The source folder of the checkout the running test program was built from,
// as its build tree's CMakeCache.txt names it (CMAKE_HOME_DIRECTORY), or else
// the environment's PEXAMO_SOURCE_DIR (an absolute path). Like builtFile, it
// keeps the checkout's place out of the compiled test code, so that clones at
// other places share objects through the compiler cache. Aborts when neither
// names a folder.
const char* sourceDir();

}  // namespace pexamo::test
