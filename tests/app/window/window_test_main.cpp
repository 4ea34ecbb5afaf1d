// One QGuiApplication for the whole test binary, with the main dispatch queue
// bound to its event loop as in the app. Windows render with Qt Quick's
// software renderer, so that grabs are the same on every machine.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>

#include "app/main_queue_driver.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("pexamo-window-test"));
  pexamo::bindMainQueueToQt(application);
  return RUN_ALL_TESTS();
}
