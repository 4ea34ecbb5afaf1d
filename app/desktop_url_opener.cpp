/*
 * Hands URLs to the desktop through Qt, from any thread. A URL is checked on the calling thread,
 * then opened directly on the application's thread or queued to it.
 */
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include "app/url_opener.h"

namespace pexamo {
namespace {

class DesktopURLOpener final : public URLOpener {
 public:
  bool open(const std::string& url) override {
    QCoreApplication* const app = QGuiApplication::instance();
    if (!app || !qobject_cast<QGuiApplication*>(app)) return false;
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid()) return false;
    if (QThread::currentThread() == app->thread()) return QDesktopServices::openUrl(target);
    // Off the application's thread, true means only that the call was queued; the outcome of
    // openUrl is not reported.
    return QMetaObject::invokeMethod(
        app, [target] { QDesktopServices::openUrl(target); }, Qt::QueuedConnection);
  }
};

}  // namespace

std::shared_ptr<URLOpener> makeDesktopURLOpener() {
  return std::make_shared<DesktopURLOpener>();
}

}  // namespace pexamo
