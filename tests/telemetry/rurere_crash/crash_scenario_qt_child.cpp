// The crash scenario child for Qt: a QThread, started after the recorder's
// install, overflows its stack; or an exception escapes an event handler on
// the main thread, and the application object hands it to the SDK's
// exception application (as the app's own application class does) while
// another thread faults.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "telemetry/rurere/crash/crash_exception_application.h"
#include "telemetry/rurere_crash/recording/monitors/app_state_monitor.h"
#include "telemetry/rurere_crash/recording/monitors/monitor.h"
#include "telemetry/rurere_crash/recording/monitors/system_monitor.h"
#include "telemetry/rurere_crash/recording/tools/thread_suspension.h"
#include "telemetry/rurere_crash/recording/crash_recorder.h"
#include "tests/support/fault.h"

extern "C" {

volatile int rurere_child_recursion_limit = 1 << 30;

__attribute__((noinline)) int rurere_child_recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth >= rurere_child_recursion_limit) return frame[0];
  return rurere_child_recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void rurere_child_event_handler_throws() {
  throw std::runtime_error("thrown by an event handler");
}

__attribute__((noinline, no_sanitize("undefined", "thread"))) void rurere_child_fault_meanwhile() {
  *pexamo::test::nullTarget() = 1;
}

}  // extern "C"

namespace {

// What the app's application class does with an exception that escapes an
// event handler.
class ReportingApplication final : public QCoreApplication {
 public:
  ReportingApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QCoreApplication::notify(receiver, event);
    } catch (...) {
      rurere::RurereCrashExceptionApplication::reportException(std::current_exception());
      throw;
    }
  }
};

void install(const char* directory) {
  rurerecrash_install_at_path("crashchild", directory);
  rurerecrashcm_system_getAPI()->setEnabled(true);
}

// 1: the other thread runs with the suspension signal blocked; 2: the
// exception's report is under way; 3: the other thread faults now.
std::atomic<int> g_stage{0};

// Holds the exception's report until the other thread is faulting, and
// then a while longer, so that its fault lands inside the handling.
void reportOnceTheOtherThreadFaults(RurereCrash_MonitorContext* context) {
  int ready = 1;
  if (!context->crashedDuringCrashHandling && g_stage.compare_exchange_strong(ready, 2)) {
    while (g_stage.load() != 3) ::sched_yield();
    ::usleep(100 * 1000);
  }
  rurerecrash_on_crash(context);
}

[[noreturn]] void exceptionWhileAnotherFaults(int argc, char** argv) {
  ::pthread_setname_np(::pthread_self(), "exception-main");
  ReportingApplication application(argc, argv);
  install(argv[2]);
  monitor_set_event_callback(reportOnceTheOtherThreadFaults);
  // The faulting thread blocks the suspension signal, as some threads of
  // other libraries do, so it runs on while the threads are stopped.
  std::thread([] {
    sigset_t suspension;
    ::sigemptyset(&suspension);
    ::sigaddset(&suspension, rurerecrashmc_suspension_signal());
    ::pthread_sigmask(SIG_BLOCK, &suspension, nullptr);
    g_stage.store(1);
    while (g_stage.load() != 2) ::sched_yield();
    g_stage.store(3);
    rurere_child_fault_meanwhile();
  }).detach();
  while (g_stage.load() != 1) ::sched_yield();
  QTimer::singleShot(0, &application, [] { rurere_child_event_handler_throws(); });
  application.exec();
  std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::strcmp(argv[1], "exception-while-another-faults") == 0) {
    exceptionWhileAnotherFaults(argc, argv);
  }
  QCoreApplication application(argc, argv);
  install(argv[2]);
  if (std::strcmp(argv[1], "state") == 0) {
    std::printf("crashed_last_launch=%d\n", crashstate_current()->crashedLastLaunch ? 1 : 0);
    return 0;
  }
  std::unique_ptr<QThread> thread(
      QThread::create([] { std::printf("%d\n", rurere_child_recurse(0)); }));
  thread->start();
  thread->wait();
  return 3;
}
