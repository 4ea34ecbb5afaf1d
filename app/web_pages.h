// Addresses of web pages that the window links to, and the one way it opens
// them. The addresses are deployment data.
//
// A QML singleton ("WebPages"); GUI thread only.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <string_view>

#include "pexamo/deployment.h"

namespace pexamo {

// The applications page of the developer account, where the "Varnel Mobile"
// app identifier is shown.
inline constexpr std::string_view kDeveloperAccountApplicationsURL =
    deployment::kDeveloperAccountApplicationsUrl;

class WebPages final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString developerAccountApplications READ developerAccountApplications CONSTANT)

 public:
  explicit WebPages(QObject* parent = nullptr) : QObject(parent) {}

  QString developerAccountApplications() const;

  // Opens an https page in the browser; anything else (file:, other schemes,
  // malformed text) is refused. Links inside advice texts go through here.
  Q_INVOKABLE bool open(const QString& url) const;
};

}  // namespace pexamo
