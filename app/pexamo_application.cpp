/*
 * Reports exceptions that escape Qt's event delivery, then lets them travel on.
 */
#include "app/pexamo_application.h"

#include <exception>

#include "telemetry/rurere/crash/crash_exception_application.h"

namespace pexamo {

PexamoApplication::PexamoApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

bool PexamoApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QGuiApplication::notify(receiver, event);
  } catch (...) {
    rurere::RurereCrashExceptionApplication::reportException(std::current_exception());
    // A bare throw passes on the same exception object, with its type intact.
    throw;
  }
}

}  // namespace pexamo
