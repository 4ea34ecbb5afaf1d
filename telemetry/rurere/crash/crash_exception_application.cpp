/*
 * Deals with an exception that escaped an event handler, in one of two ways. reportException
 * passes it to the recorder's handler and returns if that handler does, while crashOnException
 * turns it into a name and reason, captures those through the SDK and ends the process.
 */
#include "telemetry/rurere/crash/crash_exception_application.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "telemetry/rurere/client/client.h"
#include "telemetry/rurere/container/dependency_container.h"
#include "telemetry/rurere/sdk/sdk.h"
#include "telemetry/rurere_crash/reporting/rurere_crash.h"

namespace rurere {
namespace {

// Rethrows the exception to learn its type, so the pointer must not be null; crashOnException
// checks that first.
RurereCapturedException capturedException(const std::exception_ptr& exception) {
  RurereCapturedException captured;
  captured.name = "Unknown";
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& error) {
    captured.name = typeid(error).name();
    captured.reason = error.what();
  } catch (...) {
    // Reached for thrown values outside std::exception: `throw 42` gives the type's encoded name
    // "i" and no reason.
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      captured.name = type->name();
    }
  }
  return captured;
}

}  // namespace

void RurereCrashExceptionApplication::reportException(const std::exception_ptr& exception) {
  if (!exception) return;
  const auto reporter = RurereDependencyContainer::sharedInstance()->crashReporter();
  const RurereCrashUncaughtExceptionHandler handler =
      reporter ? reporter->uncaughtExceptionHandler() : rurerecrash_uncaught_exception_handler();
  if (handler != nullptr) handler(exception);
}

void RurereCrashExceptionApplication::crashOnException(const std::exception_ptr& exception) {
  if (exception) RurereSDK::captureException(capturedException(exception));
  // Reached for a null exception as well, which is aborted on without capturing anything.
  std::abort();
}

}  // namespace rurere
