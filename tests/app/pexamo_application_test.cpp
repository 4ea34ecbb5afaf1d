// The app's application object hands an exception that escapes an event
// handler to the crash reporter's uncaught-exception handler, then lets it go
// on: the process ends as it would have without the reporter. Each run is a
// child process (the end is the point).
#include "app/pexamo_application.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "telemetry/rurere_crash/recording/monitors/ns_exception_monitor.h"

namespace {

void printHandedOver(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "handed over: %s\n", error.what());
  }
}

class Thrower final : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() == QEvent::User) throw std::runtime_error("event handler failed");
    return QObject::event(event);
  }
};

// noexcept stands for main: an exception that leaves it is uncaught, and the
// runtime terminates the process, as it would with the app's main.
[[noreturn]] void runAnAppWhoseHandlerThrows(bool withHandler) noexcept {
  if (withHandler) rurerecrash_set_uncaught_exception_handler(printHandedOver);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "pexamo-application-test";
  char* argv[] = {name, nullptr};
  pexamo::PexamoApplication application(argc, argv);
  Thrower thrower;
  QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
  QCoreApplication::processEvents();
  std::_Exit(0);
}

TEST(PexamoApplicationDeathTest, AnEscapingExceptionIsHandedToTheReporterAndEndsTheProcess) {
  EXPECT_EXIT(runAnAppWhoseHandlerThrows(true), ::testing::KilledBySignal(SIGABRT),
              "handed over: event handler failed");
}

TEST(PexamoApplicationDeathTest, WithoutAReporterTheProcessEndsTheSameWay) {
  EXPECT_EXIT(runAnAppWhoseHandlerThrows(false), ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
