// Every test process of this binary gets a data directory of its own before
// any test runs. The SDK keeps files there under fixed names (the
// launch-profile configuration, for one), and CTest runs the test processes
// side by side: with one shared directory they would read each other's files.
#include <cstdlib>

#include "tests/support/temp_dir.h"

namespace {

const bool kPrivateDataHome = [] {
  static const pexamo::test::TempDir home("rurere-data-home");
  ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  return true;
}();

}  // namespace
