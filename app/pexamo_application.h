// PexamoApplication: the app's application object. An exception that
// escapes one of the app's event handlers is handed to the crash reporter
// (the SDK's exception application) before it goes on; the process then
// ends as it would have without this class, and the report of it is sent at
// the next launch.
//
// Threads: the GUI thread, as for any QGuiApplication.
#pragma once

#include <QGuiApplication>

namespace pexamo {

class PexamoApplication final : public QGuiApplication {
 public:
  PexamoApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace pexamo
