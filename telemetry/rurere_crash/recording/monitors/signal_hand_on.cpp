#include "telemetry/rurere_crash/recording/monitors/signal_hand_on.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool sameAction(const struct sigaction& left, const struct sigaction& right) {
  if ((left.sa_flags & SA_SIGINFO) != (right.sa_flags & SA_SIGINFO)) return false;
  return (left.sa_flags & SA_SIGINFO) != 0 ? left.sa_sigaction == right.sa_sigaction
                                           : left.sa_handler == right.sa_handler;
}

// The signal again, to this thread, as it first came: a handler that looks
// at the code, the sender or the address sees what was sent, not a raise.
void sendAgain(int signal, siginfo_t* info) {
  const int savedErrno = errno;
  siginfo_t copy = *info;
  if (::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), signal, &copy) != 0) {
    ::raise(signal);
  }
  errno = savedErrno;
}

}  // namespace

bool signal_handler_installed(int signal, RurereCrashSignalHandler handler) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
         current.sa_sigaction == handler;
}

bool signal_restore_where_ours(int signal, RurereCrashSignalHandler ours,
                               const struct sigaction& previous) {
  return signal_handler_installed(signal, ours) && ::sigaction(signal, &previous, nullptr) == 0;
}

bool signal_repeats_on_return(const siginfo_t& info) {
  if (info.si_code <= 0) return false;
  switch (info.si_signo) {
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
      return true;
    default:
      // A trap has already run its instruction; a system call refused by
      // a filter has returned.
      return false;
  }
}

void signal_hand_on(int signal, siginfo_t* info, void* context, const struct sigaction& previous,
                    bool oursWasInstalled) {
  const bool repeats = signal_repeats_on_return(*info);
  struct sigaction current {};
  const bool previousInstalled =
      ::sigaction(signal, nullptr, &current) == 0 && sameAction(current, previous);
  if (previousInstalled && oursWasInstalled) {
    if (!repeats) sendAgain(signal, info);
    return;
  }
  if (!previousInstalled) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal);
      return;
    }
    // Ignored: a signal that was sent ends here; a fault cannot be ignored.
    if (previous.sa_handler == SIG_IGN && !repeats) return;
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  if (!repeats) sendAgain(signal, info);
}
