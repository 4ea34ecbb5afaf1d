// An error handed by value to a helper that never returns, and moved into
// what the helper throws, must reach the catcher whole. The libraries' failure
// paths take that form (a reason with an optional underlying error, thrown
// from a [[noreturn]] function). GCC 12's mod/ref analysis at -O3 records
// such a parameter as untouched and lets the unwinding code release a stale
// copy of it; the build turns the analysis off (cmake/PexamoOptions.cmake),
// and without that this test fails in an optimised build.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>

namespace {

struct Reason {
  int kind = 0;
  std::optional<std::shared_ptr<int>> error;
};

struct Thrown {
  Reason reason;
};

[[noreturn]] void raise(Reason reason) {
  throw Thrown{std::move(reason)};
}

[[noreturn]] void fail(std::optional<std::shared_ptr<int>> error) {
  Reason reason{};
  reason.kind = 3;
  reason.error = std::move(error);
  raise(std::move(reason));
}

// Out of line, and fed through a volatile, so that the optimiser compiles
// the throwing paths as the library's own are compiled.
[[gnu::noinline]] void check(int which) {
  if (which == 1) fail(std::make_shared<int>(7));
  std::optional<std::shared_ptr<int>> none;
  if (which == 2) fail(std::move(none));
}

TEST(ThrownError, AnErrorMovedIntoWhatAHelperThrowsReachesTheCatcherWhole) {
  for (const bool withError : {true, false}) {
    volatile int which = withError ? 1 : 2;
    try {
      check(which);
      FAIL() << "nothing was thrown";
    } catch (const Thrown& thrown) {
      EXPECT_EQ(thrown.reason.kind, 3);
      ASSERT_EQ(thrown.reason.error.has_value(), withError);
      if (!withError) continue;
      ASSERT_TRUE(*thrown.reason.error);
      // The catcher holds the only reference: the helper's copies are gone.
      EXPECT_EQ(thrown.reason.error->use_count(), 1);
      EXPECT_EQ(**thrown.reason.error, 7);
    }
  }
}

}  // namespace
