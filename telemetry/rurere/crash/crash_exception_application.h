// RurereCrashExceptionApplication: what the app's application object does
// with an exception that escaped one of its event handlers. Libraries here
// never link the GUI toolkit, so the app's own application class (derived
// from the toolkit's) catches the exception around its event dispatch and
// calls reportException before letting it go on; the process then ends as it
// would have without the SDK.
//
// Thread: the one whose event handler threw.
#pragma once

#include <exception>

namespace rurere {

class RurereCrashExceptionApplication final {
 public:
  // Hands a non-null exception to the crash recorder's uncaught-exception
  // handler when one is published (the recorder reports it as a crash);
  // nothing otherwise.
  static void reportException(const std::exception_ptr& exception);

  // Captures the exception as an error event through the SDK, then aborts.
  [[noreturn]] static void crashOnException(const std::exception_ptr& exception);
};

}  // namespace rurere
