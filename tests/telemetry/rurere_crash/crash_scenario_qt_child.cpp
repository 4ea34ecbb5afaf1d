// The crash scenario child for a thread Qt starts: a QThread, started after
// the recorder's install, overflows its stack.
#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <memory>

#include "telemetry/Sources/RurereCrash/Recording/Monitors/app_state_monitor.h"
#include "telemetry/Sources/RurereCrash/Recording/Monitors/system_monitor.h"
#include "telemetry/Sources/RurereCrash/Recording/crash_recorder.h"

extern "C" {

volatile int rurere_child_recursion_limit = 1 << 30;

__attribute__((noinline)) int rurere_child_recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  if (depth >= rurere_child_recursion_limit) return frame[0];
  return rurere_child_recurse(depth + 1) + frame[0];
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QCoreApplication application(argc, argv);
  rurerecrash_install_at_path("crashchild", argv[2]);
  rurerecrashcm_system_getAPI()->setEnabled(true);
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
