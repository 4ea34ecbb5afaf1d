// The deliberate fault of the crash tests: a store through the helper's
// pointer must fault at address 0, inside the function that stores, in every
// build type (an optimised build once dropped a plain store through null and
// the call to it).
#include "tests/support/fault.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" __attribute__((noinline, no_sanitize("undefined"))) void pexamo_fault_test_store() {
  *pexamo::test::nullTarget() = 1;
}

namespace {

constexpr int kFaultedAsMeant = 42;
constexpr int kWrongAddress = 43;
constexpr int kWrongFunction = 44;

void checkFault(int, siginfo_t* info, void* context) {
  if (info->si_addr != nullptr) ::_exit(kWrongAddress);
#if defined(__x86_64__)
  // The interrupted instruction belongs to the storing function, not to a
  // helper of its own: reports name that function as the crashing frame.
  const auto* machine = static_cast<ucontext_t*>(context);
  Dl_info where{};
  const auto* instruction = reinterpret_cast<void*>(machine->uc_mcontext.gregs[REG_RIP]);
  if (::dladdr(instruction, &where) == 0 || where.dli_sname == nullptr ||
      std::strcmp(where.dli_sname, "pexamo_fault_test_store") != 0) {
    ::_exit(kWrongFunction);
  }
#else
  (void)context;
#endif
  ::_exit(kFaultedAsMeant);
}

TEST(FaultTest, AStoreThroughTheNullTargetFaultsAtAddressZeroInTheStoringFunction) {
  EXPECT_EXIT(
      {
        struct sigaction action {};
        action.sa_sigaction = checkFault;
        action.sa_flags = SA_SIGINFO;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGSEGV, &action, nullptr);
        pexamo_fault_test_store();
        std::_Exit(0);
      },
      testing::ExitedWithCode(kFaultedAsMeant), "");
}

}  // namespace
