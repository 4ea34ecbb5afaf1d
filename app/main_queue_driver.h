// Binds the main dispatch queue to Qt's event loop: work posted to the main
// queue runs on the GUI thread as a queued call. Call once, on the GUI thread,
// after the QCoreApplication exists; unbindMainQueueFromQt() (or the
// application's destruction) ends it.
#pragma once

class QCoreApplication;

namespace pexamo {

void bindMainQueueToQt(QCoreApplication& application);
void unbindMainQueueFromQt();

}  // namespace pexamo
