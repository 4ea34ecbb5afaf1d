/*
 * Gives the QML window the developer page's address and passes acceptable links to the desktop's
 * browser.
 */
#include "app/web_pages.h"

#include <QDesktopServices>
#include <QUrl>

namespace pexamo {

QString WebPages::developerAccountApplications() const {
  return QString::fromUtf8(kDeveloperAccountApplicationsURL.data(),
                           static_cast<qsizetype>(kDeveloperAccountApplicationsURL.size()));
}

bool WebPages::open(const QString& url) const {
  const QUrl target(url, QUrl::StrictMode);
  if (!target.isValid() || target.scheme() != QLatin1String("https") || target.host().isEmpty() ||
      !target.userInfo().isEmpty()) {
    return false;
  }
  return QDesktopServices::openUrl(target);
}

}  // namespace pexamo
