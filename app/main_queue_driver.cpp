#include "app/main_queue_driver.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>

#include "platform/dispatch/dispatch.h"

namespace pexamo {

void bindMainQueueToQt(QCoreApplication& application) {
  QPointer<QCoreApplication> target(&application);
  // The wake-up may come from any thread; the QPointer check and the queued
  // call are both safe there, and the drain runs on the GUI thread.
  platform::dispatch::mainqueue::setDriver([target] {
    if (QCoreApplication* const app = target.data()) {
      QMetaObject::invokeMethod(
          app, [] { platform::dispatch::mainqueue::drain(); }, Qt::QueuedConnection);
    }
  });
  QObject::connect(&application, &QObject::destroyed, [] { unbindMainQueueFromQt(); });
  // Work posted before the driver was set waits for a wake-up that came before.
  QMetaObject::invokeMethod(
      &application, [] { platform::dispatch::mainqueue::drain(); }, Qt::QueuedConnection);
}

void unbindMainQueueFromQt() {
  platform::dispatch::mainqueue::setDriver({});
}

}  // namespace pexamo
